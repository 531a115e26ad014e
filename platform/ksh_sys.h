// Basic system services: time, sleeping, the local system name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Milliseconds since the epoch (wall clock).
int64_t KSH_NowMillis();

// Milliseconds of a monotonic clock, for intervals and time-outs.
int64_t KSH_MonotonicMillis();

// Local calendar time of t (thread-safe localtime).
struct tm KSH_LocalTime(time_t t);

void KSH_SleepMillis(int64_t ms);

// The local system name (platform information item 25): the host name, empty when unavailable.
std::string KSH_LocalSystemName();

// The calling thread's id as a small number for trace lines.
unsigned long KSH_ThreadId();
