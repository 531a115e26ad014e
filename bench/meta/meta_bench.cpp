// Meta request benchmark, two measurements.
//
//   bench_meta bundle URL HTML_DIR [ROUNDS]
//     One QV_Export bundle of ten QV_Get sub-requests with a style sheet, posted to a running
//     kshhost, against the same ten QV_Get requests posted one by one and each transformed by
//     the client with libxslt. Prints both times and their ratio (goal: the bundle takes at most
//     the time of its parts).
//
//   bench_meta transform WORK_DIR [ROUNDS]
//     The transform alone: a 10,000-row answer through the style sheet with the server's engine
//     (compiled sheet cached) against xsltproc on the same files. Prints both times and the
//     ratio xsltproc / ours (goal: at least 0.8).
//
// Figures are printed, never asserted.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ksh_forward.h"
#include "platform/ksh_xslt.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kSheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"html\"/>"
    "<xsl:template match=\"/\"><html><body><xsl:for-each select=\"//*[local-name()='TABLE']\"><table>"
    "<xsl:for-each select=\"*[local-name()='DATA']/*[local-name()='ROW']\"><tr><xsl:for-each select=\"*\">"
    "<td><xsl:value-of select=\".\"/></td></xsl:for-each></tr></xsl:for-each></table></xsl:for-each>"
    "</body></html></xsl:template></xsl:stylesheet>";

const char kQuery[] = "<QV_Get><table>KXX.DISK</table></QV_Get>";

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string envelope(const std::string &inner) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" + inner +
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Posts body; the answer's text, or exits on failure.
std::string post(const std::string &url, const std::string &body) {
  KSH_ForwardOptions o{10, 60, 256u * 1024u * 1024u, nullptr};
  char *answer = nullptr;
  int rc = KSH_GetForwarder()->post(url.c_str(), body.data(), body.size(), o, &answer);
  if (rc != 0 || !answer) {
    std::fprintf(stderr, "bench_meta: POST to %s failed (%d)\n", url.c_str(), rc);
    std::exit(1);
  }
  std::string s(answer);
  std::free(answer);
  return s;
}

// The SOAP body's content of an answer.
std::string content(const std::string &answer) {
  size_t b = answer.find("<SOAP-ENV:Body>");
  size_t e = answer.rfind("</SOAP-ENV:Body>");
  if (b == std::string::npos || e == std::string::npos) return answer;
  return answer.substr(b + 15, e - b - 15);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int bundle(const std::string &url, const std::string &dir, int rounds) {
  writeFile(dir + "/bench_meta.xsl", kSheet);
  std::string sheetPath = dir + "/bench_meta.xsl";
  char *real = ::realpath(dir.c_str(), nullptr);
  std::string root = real ? real : dir;
  std::free(real);
  std::string bundleBody = "<QV_Export><filename>a</filename><stylesheet>bench_meta.xsl</stylesheet><prefix></prefix>";
  for (int i = 0; i < 10; ++i) bundleBody += "<request>" + std::string(kQuery) + "</request>";
  bundleBody += "</QV_Export>";
  bundleBody = envelope(bundleBody);
  std::string single = envelope(kQuery);
  // Warm-up: the sheet is compiled, the hub path made.
  if (post(url, bundleBody).find("<transform>FAILED") != std::string::npos) {
    std::fprintf(stderr, "bench_meta: the server did not apply the style sheet\n");
    return 1;
  }

  auto t0 = Clock::now();
  size_t bundleBytes = 0;
  for (int r = 0; r < rounds; ++r) bundleBytes += content(post(url, bundleBody)).size();
  auto t1 = Clock::now();
  size_t partBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 10; ++i) {
      std::string doc = "<R>" + content(post(url, single)) + "</R>";
      char *out = nullptr;
      size_t n = 0;
      if (KSH_XsltTransform(root.c_str(), sheetPath.c_str(), doc.data(), doc.size(), &out, &n) != 0) {
        std::fprintf(stderr, "bench_meta: client transform failed\n");
        return 1;
      }
      partBytes += n;
      std::free(out);
    }
  }
  auto t2 = Clock::now();
  double tb = seconds(t0, t1) / rounds, tp = seconds(t1, t2) / rounds;
  std::printf("bundle of 10 QV_Get with style sheet: %.3f ms (%zu bytes answered per bundle)\n", tb * 1e3,
              bundleBytes / static_cast<size_t>(rounds));
  std::printf("10 QV_Get one by one + client libxslt: %.3f ms (%zu bytes transformed)\n", tp * 1e3,
              partBytes / static_cast<size_t>(rounds));
  std::printf("ratio bundle / parts: %.2f (goal: at most 1.00)\n", tb / tp);
  return 0;
}

int transform(const std::string &dir, int rounds) {
  std::string sheetPath = dir + "/bench_rows.xsl";
  std::string docPath = dir + "/bench_rows.xml";
  writeFile(sheetPath, kSheet);
  std::ostringstream doc;
  doc << "<TABLE name=\"KXX.DISK\"><OBJECT>Disk</OBJECT><DATA>\n";
  for (int i = 0; i < 10000; ++i)
    doc << "<ROW><System_Name>node" << i % 20 << ":KXX</System_Name><Mount_Point>/mnt/" << i
        << "</Mount_Point><Free_MB>" << (i * 37) % 100000 << "</Free_MB><Status>" << i % 3 << "</Status></ROW>\n";
  doc << "</DATA></TABLE>";
  std::string text = doc.str();
  writeFile(docPath, text);
  char *real = ::realpath(dir.c_str(), nullptr);
  std::string root = real ? real : dir;
  std::free(real);
  char *out = nullptr;
  size_t n = 0;
  if (KSH_XsltTransform(root.c_str(), (root + "/bench_rows.xsl").c_str(), text.data(), text.size(), &out, &n) != 0)
    return 1;
  std::free(out);

  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    (void)KSH_XsltTransform(root.c_str(), (root + "/bench_rows.xsl").c_str(), text.data(), text.size(), &out, &n);
    std::free(out);
  }
  auto t1 = Clock::now();
  std::string cmd = "xsltproc -o /dev/null '" + sheetPath + "' '" + docPath + "'";
  for (int r = 0; r < rounds; ++r) {
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_meta: xsltproc failed (is it installed?)\n");
      return 1;
    }
  }
  auto t2 = Clock::now();
  double ours = seconds(t0, t1) / rounds, theirs = seconds(t1, t2) / rounds;
  std::printf("transform of a 10,000-row answer (%zu bytes -> %zu bytes): ours %.2f ms, xsltproc %.2f ms\n",
              text.size(), n, ours * 1e3, theirs * 1e3);
  std::printf("ratio xsltproc / ours: %.2f (goal: at least 0.80)\n", theirs / ours);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  (void)KSH_XsltInitOnce();
  if (argc >= 4 && std::strcmp(argv[1], "bundle") == 0)
    return bundle(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 20);
  if (argc >= 3 && std::strcmp(argv[1], "transform") == 0)
    return transform(argv[2], argc > 3 ? std::atoi(argv[3]) : 10);
  std::fprintf(stderr, "usage: bench_meta bundle URL HTML_DIR [ROUNDS] | transform WORK_DIR [ROUNDS]\n");
  return 2;
}
