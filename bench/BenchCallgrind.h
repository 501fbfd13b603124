// Callgrind's client requests for the benchmarks that mark their measured rounds; empty where
// valgrind's header is not installed.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(what)
#endif
