// Basic system services over POSIX.
#include "platform/ksh_sys.h"

#include <chrono>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

int64_t KSH_NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t KSH_MonotonicMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct tm KSH_LocalTime(time_t t) {
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

void KSH_SleepMillis(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string KSH_LocalSystemName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

unsigned long KSH_ThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }
