// A failed check in a fuzz target: say what and why, then abort, which libFuzzer reports with the input.
#ifndef ORVO_FUZZ_CHECK_H
#define ORVO_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// Evaluates the condition exactly once and, unlike assert, also under NDEBUG, so callers can put
// needed work such as mkdtemp or fwrite inside it. The format and its arguments are evaluated only
// on failure. The condition's text is printed through %s, so a % in it stays literal. The do/while
// (0) makes the macro one statement, usable in an unbraced if/else.
#define FUZZ_CHECK(condition, ...)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "check failed: %s: ", #condition);                                                    \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
            std::fprintf(stderr, "\n");                                                                                \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
