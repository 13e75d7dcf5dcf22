// How the guard behaves when the central service misbehaves, as plain C++
// over a clock it is given: the breaker, the estimate of what an exchange
// takes, the once-per-interval log gate and the back-off of the retried
// registration. No Python here; the modules feed these the monotonic clock
// (seconds) and act on their answers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>

namespace halvo::resilience {

// The breaker: after `threshold` consecutive exchanges that say the central
// service is not serving, no exchange is sent for `cooldown` seconds; then one
// exchange probes. The probe's outcome closes the breaker or opens it again.
// A threshold of 0 never opens it.
class breaker {
public:
    enum class state { closed, open, half_open };

    breaker(std::size_t threshold = 5, double cooldown = 5.0) : threshold_(threshold), cooldown_(cooldown) {}

    // What a request that needs an exchange may do now.
    enum class admission { send, probe, refuse };
    admission admit(double now)
    {
        switch (current(now)) {
        case state::closed:
            return admission::send;
        case state::half_open:
            if (probing_) return admission::refuse;
            probing_ = true;
            return admission::probe;
        case state::open:
        default:
            return admission::refuse;
        }
    }

    // The probe will not run after all (its callers left before it started):
    // the next request probes instead.
    void probe_abandoned() { probing_ = false; }

    // An exchange ended with a failure that says the service is not serving.
    // True when this opened the breaker.
    bool failed(double now, bool was_probe)
    {
        if (was_probe) probing_ = false;
        ++consecutive_;
        bool was_open = open_;
        if (threshold_ > 0 && (was_probe || (!open_ && consecutive_ >= threshold_))) {
            open_ = true;
            reopen_at_ = now + cooldown_;
            if (!was_open) ++opened_;
        }
        return open_ && !was_open;
    }

    // An exchange ended with an answer of any kind: the service serves.
    // True when this closed the breaker.
    bool answered()
    {
        consecutive_ = 0;
        bool was_open = open_;
        open_ = false;
        probing_ = false;
        return was_open;
    }

    state current(double now) const
    {
        if (!open_) return state::closed;
        return now >= reopen_at_ ? state::half_open : state::open;
    }
    // Seconds until a probe may go; 0 unless open.
    double remaining(double now) const { return current(now) == state::open ? reopen_at_ - now : 0.0; }
    std::size_t consecutive_failures() const { return consecutive_; }
    std::size_t times_opened() const { return opened_; }
    std::size_t threshold() const { return threshold_; }
    double cooldown() const { return cooldown_; }

private:
    std::size_t threshold_;
    double cooldown_;
    std::size_t consecutive_ = 0;
    std::size_t opened_ = 0;
    bool open_ = false;
    bool probing_ = false;
    double reopen_at_ = 0.0;
};

inline const char* state_name(breaker::state s)
{
    switch (s) {
    case breaker::state::open:
        return "open";
    case breaker::state::half_open:
        return "half_open";
    case breaker::state::closed:
    default:
        return "closed";
    }
}

// What an exchange has been taking: a moving average of the recent ones, and
// the whole deadline after one that ran out of it (the service may not
// answer at all). A request that waited for a slot starts its exchange only
// with at least this much of its deadline left.
class exchange_estimate {
public:
    void answered(double seconds)
    {
        // The first answer after a time-out says what the service takes now.
        estimate_ = seen_ && !after_timeout_ ? estimate_ * 0.75 + seconds * 0.25 : seconds;
        seen_ = true;
        after_timeout_ = false;
    }
    void timed_out(double deadline)
    {
        estimate_ = std::max(estimate_, deadline);
        seen_ = true;
        after_timeout_ = true;
    }
    double needed() const { return estimate_; }

private:
    double estimate_ = 0.0;
    bool seen_ = false;
    bool after_timeout_ = false;
};

// At most one log line per cause per interval; the lines held back meanwhile
// are counted and told with the next one.
class log_gate {
public:
    explicit log_gate(double interval = 60.0) : interval_(interval) {}

    // True when a line for `cause` may be written now; `held_back` is then
    // the number of lines for it held back since the last one.
    bool open(const std::string& cause, double now, std::size_t& held_back)
    {
        auto [at, fresh] = causes_.try_emplace(cause);
        entry& e = at->second;
        if (!fresh && now < e.next) {
            ++e.held_back;
            return false;
        }
        held_back = e.held_back;
        e.held_back = 0;
        e.next = now + interval_;
        return true;
    }

private:
    struct entry {
        double next = 0.0;
        std::size_t held_back = 0;
    };
    double interval_;
    std::map<std::string, entry> causes_;
};

// The delay before retry number `attempt` (0 for the first retry): doubling
// from `first` up to `cap`, then a random part of it taken off (`jitter` in
// [0, 1)) so that services restarted together do not retry together.
inline double backoff_delay(std::size_t attempt, double jitter, double first = 1.0, double cap = 60.0)
{
    double full = std::min(cap, first * std::ldexp(1.0, static_cast<int>(std::min<std::size_t>(attempt, 30))));
    return full * (1.0 - 0.5 * jitter);
}

}  // namespace halvo::resilience
