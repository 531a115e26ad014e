// The cost of counting one request: KSH_MetricsRequest from 1 to 32 threads at once (all on the
// same kind, status and outcome, the most contended case), in nanoseconds per call, next to the
// time an answered request takes anyway. Prints figures; asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/ksh_metrics.h"

namespace {

double nanosPerCall(int threads, int calls) {
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&go, calls] {
      while (!go.load()) {
      }
      for (int i = 0; i < calls; ++i) KSH_MetricsRequest(KSH_KIND_SOAP, KSH_FAULT_NONE, 200, 4096, 800 + (i & 1023));
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto &th : pool) th.join();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return ns / calls;  // wall time per call of one thread: what each request waits
}

}  // namespace

int main() {
  constexpr int kCalls = 2000000;
  std::printf("%8s | %14s | %s\n", "threads", "ns per request", "share of a 50 us request");
  for (int threads : {1, 4, 16, 32}) {
    double ns = nanosPerCall(threads, kCalls / threads * 4 > kCalls ? kCalls : kCalls);
    std::printf("%8d | %14.1f | %.4f%%\n", threads, ns, ns / 50000.0 * 100);
  }
  auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int i = 0; i < 100; ++i) bytes += KSH_MetricsText().size();
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 100;
  std::printf("exposition text: %zu bytes in %.1f us per scrape\n", bytes / 100, us);
  return 0;
}
