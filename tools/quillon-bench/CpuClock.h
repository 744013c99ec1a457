// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// CPU time of the calling thread and of child processes, and the wall clock: the machine is shared, so throughput
// is measured in CPU seconds, which other processes do not inflate.

#include <chrono>
#include <ctime>

#include <sys/resource.h>

namespace quillonbench
{

inline double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU time, user and system, of the child processes that have ended and been waited for
// (their own children included).
inline double childrenCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t)
    { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the kernel did on the calling thread's behalf so far: page faults (a first touch of
// fresh memory shows here) and involuntary context switches.
struct ThreadEvents
{
    long pageFaults = 0;
    long preemptions = 0;
};

inline ThreadEvents threadEvents()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return { usage.ru_minflt + usage.ru_majflt, usage.ru_nivcsw };
}

} // namespace quillonbench
