// The cache of active answers, in plain C++: the engine keeps each decoded
// answer here as an opaque value (a reference it owns), keyed by the token's
// digest, until the answer's own expiry.
//
// Bounded twice: by the number of entries and by their bytes (each answer's
// size as the central service sent it, plus a fixed cost per entry), so that
// a central service that answers with large objects cannot make the cache
// grow beyond what the operator chose. The least recently used entry goes
// first. Expired entries are released as the cache is used: every lookup and
// every store also drops a few of the entries whose time has passed, oldest
// expiry first, so a cache that no longer serves a token does not hold its
// answer for ever.
//
// Times are passed in (the steady clock, in seconds), so the whole behaviour
// can be checked without an event loop or an interpreter.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvo::introspect {

template <class Value>
class answer_cache {
public:
    // What one entry costs beside its answer's bytes and its key (the list,
    // index and expiry nodes and the decoded object's header).
    static constexpr std::size_t entry_overhead = 256;
    // At most this many expired entries are released per lookup or store:
    // a bounded amount of work on the path of a request.
    static constexpr std::size_t sweep_per_use = 4;

    answer_cache() = default;
    answer_cache(const answer_cache&) = delete;
    answer_cache& operator=(const answer_cache&) = delete;
    answer_cache(answer_cache&& other) noexcept { take(other); }
    answer_cache& operator=(answer_cache&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    void set_limits(std::size_t max_entries, std::size_t max_bytes)
    {
        max_entries_ = max_entries;
        max_bytes_ = max_bytes;
    }

    // The fresh entry of `key` (now the most recently used), else nullptr.
    // The pointer is valid until the cache is next changed: a caller that
    // runs other code first takes its own copy.
    const Value* find(const std::string& key, double now)
    {
        sweep(now, sweep_per_use);
        auto at = index_.find(key);
        if (at == index_.end()) return nullptr;
        auto entry = at->second;
        if (!(entry->expires > now)) {
            forget(entry);
            ++expired_;
            return nullptr;
        }
        lru_.splice(lru_.begin(), lru_, entry);
        return &entry->value;
    }

    // Keeps `value` under `key` until `expires`. An answer that alone is
    // larger than the byte bound, or that has expired already, is not kept
    // (and a previous entry of the key goes). Returns whether it was kept.
    bool store(const std::string& key, Value value, std::size_t answer_bytes, double expires, double now)
    {
        sweep(now, sweep_per_use);
        if (auto at = index_.find(key); at != index_.end()) forget(at->second);
        std::size_t cost = answer_bytes + key.size() + entry_overhead;
        if (max_entries_ == 0 || cost > max_bytes_ || !(expires > now)) return false;
        while (!lru_.empty() && (lru_.size() >= max_entries_ || bytes_ + cost > max_bytes_)) {
            forget(std::prev(lru_.end()));
            ++evicted_;
        }
        lru_.push_front(entry{key, std::move(value), cost, expires, {}});
        auto placed = lru_.begin();
        placed->by_expiry = expiries_.emplace(expires, placed);
        index_.emplace(key, placed);
        bytes_ += cost;
        return true;
    }

    // Releases up to `at_most` entries whose expiry has passed, oldest
    // expiry first; returns how many.
    std::size_t sweep(double now, std::size_t at_most)
    {
        std::size_t released = 0;
        while (released < at_most && !expiries_.empty() && !(expiries_.begin()->first > now)) {
            forget(expiries_.begin()->second);
            ++released;
            ++expired_;
        }
        return released;
    }

    void erase(const std::string& key)
    {
        if (auto at = index_.find(key); at != index_.end()) forget(at->second);
    }

    // No entry lives past `latest`: the ones that would are cut to it.
    void cap_expiries(double latest)
    {
        auto from = expiries_.upper_bound(latest);
        std::vector<position> cut;
        for (auto at = from; at != expiries_.end(); ++at) cut.push_back(at->second);
        expiries_.erase(from, expiries_.end());
        for (position at : cut) {
            at->expires = latest;
            at->by_expiry = expiries_.emplace(latest, at);
        }
    }

    // Drops every entry. The values are moved out before they are destroyed,
    // so that a value whose destruction looks at the cache finds it empty.
    void reset() noexcept
    {
        std::list<entry> dropped = std::move(lru_);
        lru_.clear();
        index_.clear();
        expiries_.clear();
        bytes_ = 0;
    }

    std::size_t size() const noexcept { return lru_.size(); }
    // Entries dropped since the cache was made: their time passed, or room
    // was needed for a newer one.
    unsigned long long expired() const noexcept { return expired_; }
    unsigned long long evicted() const noexcept { return evicted_; }
    std::size_t bytes() const noexcept { return bytes_; }
    bool empty() const noexcept { return lru_.empty(); }

    // Keys from the most to the least recently used (for checks).
    template <class F>
    void each(F&& f) const
    {
        for (const entry& e : lru_) f(e.key, e.value);
    }

    // The collector's visit of the values, when they take part in it.
    template <class Visit, class Arg>
    int visit(Visit visit, Arg* arg) const
    {
        for (const entry& e : lru_)
            if (int r = e.value.visit(visit, arg)) return r;
        return 0;
    }

    ~answer_cache() { reset(); }

private:
    struct entry;
    using position = typename std::list<entry>::iterator;
    struct entry {
        std::string key;
        Value value;
        std::size_t cost;
        double expires;
        typename std::multimap<double, position>::iterator by_expiry;
    };

    void forget(position at)
    {
        index_.erase(at->key);
        expiries_.erase(at->by_expiry);
        bytes_ -= at->cost;
        Value dropped = std::move(at->value);
        lru_.erase(at);
    }

    void take(answer_cache& other) noexcept
    {
        lru_ = std::move(other.lru_);
        index_ = std::move(other.index_);
        expiries_ = std::move(other.expiries_);
        bytes_ = std::exchange(other.bytes_, 0);
        max_entries_ = other.max_entries_;
        max_bytes_ = other.max_bytes_;
        expired_ = std::exchange(other.expired_, 0);
        evicted_ = std::exchange(other.evicted_, 0);
        other.lru_.clear();
        other.index_.clear();
        other.expiries_.clear();
    }

    std::list<entry> lru_;  // most recently used first
    std::unordered_map<std::string, position> index_;
    std::multimap<double, position> expiries_;
    std::size_t bytes_ = 0;
    std::size_t max_entries_ = 0;
    std::size_t max_bytes_ = 0;
    unsigned long long expired_ = 0;
    unsigned long long evicted_ = 0;
};

}  // namespace halvo::introspect
