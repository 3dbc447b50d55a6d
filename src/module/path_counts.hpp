// How often each fast path was taken, counted in the test build only
// (the CMake option AURISECT_PATH_COUNTS): the tests prove with it that the
// plain workloads enter the paths they are meant to, which nothing else can
// see. Elsewhere `count` is empty and the counters do not exist.
#pragma once

#include <Python.h>

namespace aurisect {

enum class FastPath {
    // A turn of __next__ worked out on doubles (plain_turns.cpp).
    plain_turn,
    // A construction worked out on doubles (construction.cpp).
    plain_construction,
    // A field's read skipped, its value taken as the call last read or
    // wrote it (KnownFields).
    guarded_read,
    // best_resolution's scan of a store of plain metrics.
    plain_best_resolution,
};

#ifdef AURISECT_PATH_COUNTS

constexpr int kFastPaths = 4;
inline unsigned long long fast_path_counts[kFastPaths] = {};

inline void count(FastPath path) { ++fast_path_counts[static_cast<int>(path)]; }

// Puts the module `_aurisect_path_counts` into sys.modules, whose `counts()`
// gives the counts by name and `reset()` sets them to 0.
bool register_path_counts();

#else

inline void count(FastPath) {}

inline bool register_path_counts() { return true; }

#endif

}  // namespace aurisect
