// What the engine keeps for an operator beside its statistics: how long each
// exchange with the central service took, in fixed latency buckets, and how
// each ended. Plain counters, updated where an exchange ends and read only
// when someone asks (stats(), latency()): the path of a request never runs
// Python for them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace halvo::introspect {

struct exchange_telemetry {
    // Upper bounds in seconds: the buckets Prometheus clients use by default,
    // which cover a loopback answer (a few ms) up to a deadline of 10 s.
    static constexpr std::array<double, 14> bounds{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                                   0.5,   0.75, 1.0,   2.5,  5.0,   7.5, 10.0};
    // counts[i]: exchanges that took at most bounds[i] and more than
    // bounds[i - 1]; the last counts the ones beyond every bound.
    std::array<unsigned long long, bounds.size() + 1> counts{};
    double seconds = 0.0;  // the sum of every duration counted

    unsigned long long answered = 0;
    // Failed exchanges by why they failed (the error's reason), so the names
    // follow the errors the engine raises without a list kept here.
    std::map<std::string, unsigned long long, std::less<>> failed;

    void took(double elapsed)
    {
        if (!(elapsed >= 0.0)) elapsed = 0.0;
        std::size_t i = 0;
        while (i < bounds.size() && elapsed > bounds[i]) ++i;
        ++counts[i];
        seconds += elapsed;
    }

    void failed_because(std::string_view reason)
    {
        auto at = failed.find(reason);
        if (at == failed.end()) at = failed.emplace(std::string(reason), 0).first;
        ++at->second;
    }
};

}  // namespace halvo::introspect
