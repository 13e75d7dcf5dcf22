// The answer cache on its own: bounds, recency, expiry and the release of
// expired entries as the cache is used. Prints each failed check and exits
// with 1 if any failed.
#include "answer_cache.hpp"
#include "check.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

// A value that counts how many of it are alive, so that a check can see
// that every value the cache let go of was released.
struct tracked {
    static inline int alive = 0;
    int id = 0;
    explicit tracked(int i) : id(i) { ++alive; }
    tracked(tracked&& other) noexcept : id(other.id) { ++alive; }
    tracked& operator=(tracked&& other) noexcept
    {
        id = other.id;
        return *this;
    }
    ~tracked() { --alive; }
};

using cache = halvo::introspect::answer_cache<tracked>;
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
constexpr std::size_t overhead = cache::entry_overhead;

int id_of(cache& c, const std::string& key, double now)
{
    const tracked* hit = c.find(key, now);
    return hit ? hit->id : -1;
}

void recency_and_entry_bound()
{
    cache c;
    c.set_limits(2, unbounded);
    CHECK(c.store("a", tracked(1), 10, 100, 0));
    CHECK(c.store("b", tracked(2), 10, 100, 0));
    CHECK(id_of(c, "a", 1) == 1);  // a is now the most recently used
    CHECK(c.store("c", tracked(3), 10, 100, 1));
    CHECK(id_of(c, "b", 2) == -1);
    CHECK(id_of(c, "a", 2) == 1 && id_of(c, "c", 2) == 3);
    CHECK(c.size() == 2);
    // A second answer for a key replaces the first.
    CHECK(c.store("a", tracked(4), 20, 100, 3));
    CHECK(id_of(c, "a", 3) == 4 && c.size() == 2);
    CHECK(c.bytes() == (20 + 1 + overhead) + (10 + 1 + overhead));
}

void byte_bound()
{
    cache c;
    c.set_limits(1000, 3 * (100 + 1 + overhead));
    for (int i = 0; i < 5; ++i) CHECK(c.store(std::string(1, char('a' + i)), tracked(i), 100, 100, 0));
    CHECK(c.size() == 3 && c.bytes() <= 3 * (100 + 1 + overhead));
    CHECK(id_of(c, "a", 1) == -1 && id_of(c, "b", 1) == -1 && id_of(c, "e", 1) == 4);
    // An answer larger than the whole bound is not kept, and the earlier
    // answer of its key goes too (it is no longer the current one).
    CHECK(!c.store("e", tracked(9), 10000, 100, 1));
    CHECK(id_of(c, "e", 1) == -1 && c.size() == 2);
    // A large answer evicts as many small ones as it needs.
    CHECK(c.store("big", tracked(7), 2 * 100 + overhead, 100, 1));
    CHECK(c.size() == 1 && id_of(c, "big", 1) == 7);
}

void expiry()
{
    cache c;
    c.set_limits(10, unbounded);
    CHECK(c.store("a", tracked(1), 1, 5, 0));
    CHECK(id_of(c, "a", 4.9) == 1);
    CHECK(id_of(c, "a", 5) == -1);  // at its expiry it is gone
    CHECK(c.size() == 0);
    const double nan = std::nan("");
    for (double expires : {0.0, -1.0, -HUGE_VAL, nan}) CHECK(!c.store("b", tracked(2), 1, expires, 0));
    CHECK(c.size() == 0 && c.bytes() == 0);
}

void expired_entries_are_released_as_the_cache_is_used()
{
    cache c;
    c.set_limits(1000, unbounded);
    for (int i = 0; i < 40; ++i) c.store("k" + std::to_string(i), tracked(i), 10, 1 + i * 0.001, 0);
    c.store("long", tracked(99), 10, 1000, 0);
    CHECK(c.size() == 41);
    // Each use releases a few expired entries, never more.
    CHECK(id_of(c, "other", 2) == -1);
    CHECK(c.size() == 41 - cache::sweep_per_use);
    for (int use = 0; use < 20; ++use) id_of(c, "other", 2);
    CHECK(c.size() == 1 && id_of(c, "long", 2) == 99);
    CHECK(c.bytes() == 10 + 4 + overhead);
    CHECK(c.sweep(2000, 100) == 1 && c.empty() && c.bytes() == 0);
}

void nothing_kept_without_room()
{
    cache c;
    c.set_limits(0, unbounded);
    CHECK(!c.store("a", tracked(1), 1, 10, 0));
    c.set_limits(10, 0);
    CHECK(!c.store("a", tracked(1), 1, 10, 0));
    CHECK(c.empty());
}

void every_value_is_released()
{
    {
        cache c;
        c.set_limits(3, unbounded);
        for (int i = 0; i < 10; ++i) c.store(std::to_string(i), tracked(i), 1, 10, 0);
        CHECK(tracked::alive == 3);
        cache moved = std::move(c);
        CHECK(c.empty() && moved.size() == 3 && tracked::alive == 3);
        moved.erase("9");
        CHECK(tracked::alive == 2);
        moved.reset();
        CHECK(tracked::alive == 0 && moved.bytes() == 0);
        moved.store("x", tracked(1), 1, 10, 0);
    }
    CHECK(tracked::alive == 0);
}

}  // namespace

void expiries_cut_to_a_latest_time()
{
    cache c;
    c.set_limits(10, unbounded);
    c.store("short", tracked(1), 1, 5, 0);
    c.store("long", tracked(2), 1, 100, 0);
    c.cap_expiries(10);
    CHECK(id_of(c, "short", 4) == 1 && id_of(c, "long", 9) == 2);
    CHECK(id_of(c, "long", 10) == -1);  // cut from 100 to 10
    CHECK(id_of(c, "short", 5) == -1);  // already earlier: unchanged
    // Entries stored after the cut are not touched by it.
    c.store("later", tracked(3), 1, 100, 20);
    CHECK(id_of(c, "later", 99) == 3);
    // A cut entry is released by the sweep at its new time ("later" went
    // at 100, by the store's own sweep).
    c.store("swept", tracked(4), 1, 1000, 100);
    c.cap_expiries(150);
    CHECK(c.sweep(149, 10) == 0 && c.size() == 1);
    CHECK(c.sweep(151, 10) == 1 && c.empty() && tracked::alive == 0);
}

int main()
{
    recency_and_entry_bound();
    byte_bound();
    expiry();
    expired_entries_are_released_as_the_cache_is_used();
    nothing_kept_without_room();
    every_value_is_released();
    expiries_cut_to_a_latest_time();
    std::printf(check_failures ? "%d checks failed\n" : "all checks passed\n", check_failures);
    return check_failures ? 1 : 0;
}
