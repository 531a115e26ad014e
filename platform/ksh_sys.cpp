// Basic system services over POSIX.
#include "platform/ksh_sys.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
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

bool KSH_IsLoopbackAddress(const char *text) {
  if (text == nullptr) return false;
  std::string a = text;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return false;
    a = a.substr(1, close - 1);
  } else if (a.find(':') == a.rfind(':') && a.find(':') != std::string::npos) {
    a.erase(a.find(':'));  // one colon: IPv4 with a port
  }
  size_t zone = a.find('%');
  if (zone != std::string::npos) a.erase(zone);
  struct in_addr v4 {};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6 {};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // IPv4-mapped (::ffff:a.b.c.d): the IPv4 address decides.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}
