// Parse throughput of the XML document model against the bare parser with empty handlers, on
// result-like documents of about 1 KB, 100 KB and 10 MB. Prints MB/s of both and their ratio
// (document model / bare parser; 1.0 would mean building the tree costs nothing).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/kshxml.h"
#include "platform/ksh_expat.h"

namespace {

// Rows as the result document writes them, with attributes, blank layout and an entity now
// and then, until the text reaches size bytes.
std::string document(size_t size) {
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA>\n<TABLE name=\"KXX.DISK\">\n";
  for (int i = 0; t.size() < size; ++i) {
    t += "  <ROW num=\"" + std::to_string(i) + "\">\n";
    t += "    <System_Name>server" + std::to_string(i % 97) + ":KXX</System_Name>\n";
    t += "    <Timestamp>1070309194638000</Timestamp>\n";
    t += "    <Mount_Point>/data/vol" + std::to_string(i % 13) + "</Mount_Point>\n";
    t += "    <Space_Used_Percent>" + std::to_string(i % 100) + "</Space_Used_Percent>\n";
    t += "    <Description>disk &amp; volume " + std::to_string(i) + "</Description>\n";
    t += "  </ROW>\n";
  }
  t += "</TABLE>\n</DATA>\n";
  return t;
}

template <typename F>
double secondsPerParse(F &&parse, size_t bytes) {
  // Enough rounds for about half a second of work, at least 3.
  using clock = std::chrono::steady_clock;
  int rounds = 3;
  for (;;) {
    auto t0 = clock::now();
    for (int i = 0; i < rounds; ++i) parse();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.5 || rounds > (1 << 20)) return s / rounds;
    rounds *= 4;
  }
  (void)bytes;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t sizes[] = {1024, 100 * 1024, 10 * 1024 * 1024};
  const char *labels[] = {"1 KB", "100 KB", "10 MB"};
  bool allOk = true;
  std::printf("%-8s %12s %12s %8s\n", "size", "bare MB/s", "model MB/s", "ratio");
  for (int k = 0; k < 3; ++k) {
    std::string text = document(sizes[k]);
    KSH_XmlParseHandlers none;
    KSH_XmlParseOptions opt;
    double bare = secondsPerParse(
        [&] {
          if (KSH_XmlParse(none, opt, text.data(), text.size(), nullptr) != 0) std::abort();
        },
        text.size());
    double model = secondsPerParse(
        [&] {
          KSH_XML doc;
          if (doc.parseMessage(text.data(), text.size()) != 0) std::abort();
        },
        text.size());
    double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    double ratio = bare / model;
    std::printf("%-8s %12.1f %12.1f %8.2f\n", labels[k], mb / bare, mb / model, ratio);
    if (ratio < 0.5) allOk = false;
  }
  std::printf("goal: ratio >= 0.50 on every size: %s\n", allOk ? "met" : "NOT met");
  (void)argc;
  (void)argv;
  return 0;
}
