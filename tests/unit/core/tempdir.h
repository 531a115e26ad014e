// A temporary file directory for the core tests: a fresh folder with an HTML/ inside, made the
// server's file directory (KSH_DIRECTORY and WSQL_FileDirectory); removed at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "server/core/kshstrti.h"

class TempFileDirectory {
 public:
  TempFileDirectory() {
    const char *base = std::getenv("KSH_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    ::mkdir(root.c_str(), 0755);
    std::string templ = root + "/kshcore-XXXXXX";
    char *made = ::mkdtemp(&templ[0]);
    home_ = made ? made : "/tmp";
    dir_ = home_ + "/HTML";
    ::mkdir(dir_.c_str(), 0755);
    ::setenv("KSH_DIRECTORY", dir_.c_str(), 1);
    WSQL_FileDirectory = dirStorage();
  }
  ~TempFileDirectory() {
    std::string cmd = "rm -rf '" + home_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string &home() const { return home_; }
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void write(const std::string &name, const std::string &text) const {
    std::ofstream f(path(name), std::ios::binary);
    f << text;
  }
  std::string read(const std::string &name) const {
    std::ifstream f(path(name), std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(const std::string &name) const { return ::access(path(name).c_str(), F_OK) == 0; }

 private:
  const char *dirStorage() {
    static std::string keep;
    keep = dir_;
    return keep.c_str();
  }
  std::string home_;
  std::string dir_;
};
