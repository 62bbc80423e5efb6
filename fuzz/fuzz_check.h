#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant ends the process at once, so that libFuzzer keeps the
// input that broke it; the line says which one, for the person reading the log.
#define FUZZ_CHECK(condition, what)                                                               \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "\ninvariant broken: %s\n  (%s) at %s:%d\n", (what), #condition, \
                         __FILE__, __LINE__);                                                     \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)
