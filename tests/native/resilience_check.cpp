// The resilience building blocks on their own, on a clock the checks drive:
// the breaker's states, the estimate of what an exchange takes, the log gate
// and the registration back-off. Prints each failed check and exits with 1 if
// any failed.
#include "resilience.hpp"
#include "check.hpp"

#include <cstdio>
#include <string>

namespace {

using halvo::resilience::breaker;
using admission = breaker::admission;
using state = breaker::state;

void breaker_opens_after_consecutive_failures_and_an_answer_resets_the_count()
{
    breaker b(3, 5.0);
    CHECK(!b.failed(0.0, false));
    CHECK(!b.failed(0.1, false));
    CHECK(!b.answered());  // the service answered: the count starts again
    CHECK(b.consecutive_failures() == 0);
    CHECK(!b.failed(0.2, false));
    CHECK(!b.failed(0.3, false));
    CHECK(b.current(0.3) == state::closed);
    CHECK(b.admit(0.3) == admission::send);
    CHECK(b.failed(0.4, false));  // the third in a row opens it
    CHECK(b.current(0.4) == state::open);
    CHECK(b.times_opened() == 1);
    CHECK(b.admit(0.5) == admission::refuse);
    CHECK(b.remaining(0.4) > 4.99 && b.remaining(0.4) <= 5.0);
    // Exchanges that were in the air when it opened neither extend nor reopen it.
    CHECK(!b.failed(1.0, false));
    CHECK(b.remaining(1.0) > 4.39 && b.remaining(1.0) < 4.41);
    CHECK(b.times_opened() == 1);
}

void after_the_cooldown_exactly_one_probe_goes_and_its_outcome_decides()
{
    breaker b(1, 2.0);
    CHECK(b.failed(10.0, false));
    CHECK(b.admit(11.9) == admission::refuse);
    CHECK(b.current(12.0) == state::half_open);
    CHECK(b.remaining(12.0) == 0.0);
    CHECK(b.admit(12.0) == admission::probe);
    CHECK(b.admit(12.1) == admission::refuse);  // the probe is out
    CHECK(!b.failed(12.5, true));               // the probe failed: open again...
    CHECK(b.current(12.5) == state::open);
    CHECK(b.remaining(12.5) > 1.99);            // ...for a whole cool-down
    CHECK(b.times_opened() == 1);
    CHECK(b.admit(14.5) == admission::probe);
    CHECK(b.answered());  // the probe was answered: closed
    CHECK(b.current(14.6) == state::closed);
    CHECK(b.admit(14.6) == admission::send);
}

void an_abandoned_probe_lets_the_next_request_probe()
{
    breaker b(1, 1.0);
    b.failed(0.0, false);
    CHECK(b.admit(1.0) == admission::probe);
    b.probe_abandoned();
    CHECK(b.admit(1.1) == admission::probe);
}

void a_threshold_of_zero_never_opens()
{
    breaker b(0, 1.0);
    for (int i = 0; i < 100; ++i) CHECK(!b.failed(i, false));
    CHECK(b.current(100.0) == state::closed);
    CHECK(b.admit(100.0) == admission::send);
    CHECK(b.consecutive_failures() == 100);
}

void the_estimate_follows_answers_and_jumps_to_the_deadline_after_a_timeout()
{
    halvo::resilience::exchange_estimate e;
    CHECK(e.needed() == 0.0);
    e.answered(0.010);
    CHECK(e.needed() == 0.010);
    e.answered(0.030);
    CHECK(e.needed() > 0.0149 && e.needed() < 0.0151);  // a moving average
    e.timed_out(3.0);
    CHECK(e.needed() == 3.0);  // the service may not answer at all
    e.answered(0.020);
    CHECK(e.needed() == 0.020);  // an answer after a time-out says what it takes now
}

void the_log_gate_opens_once_per_cause_and_interval_and_counts_what_it_held_back()
{
    halvo::resilience::log_gate gate(60.0);
    std::size_t held = 99;
    CHECK(gate.open("timeout", 0.0, held) && held == 0);
    CHECK(!gate.open("timeout", 1.0, held));
    CHECK(!gate.open("timeout", 59.9, held));
    CHECK(gate.open("server_error", 2.0, held) && held == 0);  // another cause has its own interval
    CHECK(gate.open("timeout", 60.0, held) && held == 2);
    CHECK(!gate.open("timeout", 61.0, held));
}

void the_backoff_doubles_up_to_its_cap_less_at_most_half_for_jitter()
{
    using halvo::resilience::backoff_delay;
    CHECK(backoff_delay(0, 0.0) == 1.0);
    CHECK(backoff_delay(0, 0.999) > 0.5);
    CHECK(backoff_delay(1, 0.0) == 2.0);
    CHECK(backoff_delay(5, 0.0) == 32.0);
    CHECK(backoff_delay(6, 0.0) == 60.0);
    CHECK(backoff_delay(1000, 0.0) == 60.0);  // no overflow however long it fails
    for (double jitter : {0.0, 0.25, 0.5, 0.999}) {
        double d = backoff_delay(20, jitter);
        CHECK(d > 30.0 && d <= 60.0);
    }
}

}  // namespace

int main()
{
    breaker_opens_after_consecutive_failures_and_an_answer_resets_the_count();
    after_the_cooldown_exactly_one_probe_goes_and_its_outcome_decides();
    an_abandoned_probe_lets_the_next_request_probe();
    a_threshold_of_zero_never_opens();
    the_estimate_follows_answers_and_jumps_to_the_deadline_after_a_timeout();
    the_log_gate_opens_once_per_cause_and_interval_and_counts_what_it_held_back();
    the_backoff_doubles_up_to_its_cap_less_at_most_half_for_jitter();
    if (check_failures) return 1;
    std::printf("all checks passed\n");
    return 0;
}
