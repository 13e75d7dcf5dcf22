// The one check of the native check programs: a failed condition is printed
// with its place and counted, and the program goes on, so that one run shows
// every failure; main returns 1 when check_failures is not zero.
#pragma once

#include <cstdio>

inline int check_failures = 0;

#define CHECK(condition)                                                               \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::printf("%s:%d: %s failed\n", __FILE__, __LINE__, #condition);         \
            ++check_failures;                                                          \
        }                                                                              \
    } while (0)
