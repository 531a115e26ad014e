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

// True when text names a loopback address: IPv4 127.0.0.0/8, IPv6 ::1, or an IPv4 loopback
// address in IPv6 form (::ffff:127.x.y.z, as a dual-stack listener reports IPv4 clients). The
// text may carry a port ("127.0.0.1:8089", "[::1]:8089") and an IPv6 zone ("::1%lo"). Anything
// that does not read as a numeric address is not loopback.
bool KSH_IsLoopbackAddress(const char *text);
