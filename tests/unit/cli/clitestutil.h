// Helpers of the command-line unit tests: a temporary KUIFILEPATH tree, settings that are put
// back, standard input from a text and captured standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ksh_trace.h"

namespace clitest {

// A directory removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("KSH_TEST_TMP");
    std::string root = base != nullptr ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string pattern = root + "/clitest-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data()) != nullptr ? buf.data() : root;
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }
  // Writes text to the relative path rel, making its folders.
  void write(const std::string &rel, const std::string &text) const {
    std::string full = path_ + "/" + rel;
    for (size_t p = full.find('/', path_.size() + 1); p != std::string::npos; p = full.find('/', p + 1))
      ::mkdir(full.substr(0, p).c_str(), 0700);
    std::ofstream(full, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// Sets (or, with null, unsets) a setting for the scope.
class EnvGuard {
 public:
  EnvGuard(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    KSH_TraceReconfigure();
  }
  ~EnvGuard() {
    if (hadOld_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    KSH_TraceReconfigure();
  }

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};

// Standard input reads text for the scope.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string &text) {
    dir_.write("stdin.txt", text);
    EXPECT_NE(std::freopen((dir_.path() + "/stdin.txt").c_str(), "r", stdin), nullptr);
  }
  ~StdinFrom() { (void)std::freopen("/dev/null", "r", stdin); }

 private:
  TempDir dir_;
};

inline void startCapture() {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}
inline std::string endCapture() {
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace clitest
