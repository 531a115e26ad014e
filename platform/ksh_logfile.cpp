// Append-only log files (see ksh_logfile.h): one write per line under the file's lock, reopened
// by path on request.
#include "platform/ksh_logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("ksh_logfile");

namespace {

// The log files that have a path configured, for KSH_ReopenLogFiles.
std::mutex gOpenLogsMutex;
std::set<KSH_LogFile *> gOpenLogs;  // guarded by gOpenLogsMutex

}  // namespace

// A buffered log writes at least this often, and as soon as this many bytes wait; past the
// last bound (the disk does not keep up) lines are dropped, reported once.
constexpr auto kFlushInterval = std::chrono::milliseconds(200);
constexpr size_t kFlushBytes = 64 * 1024;
constexpr size_t kPendingMax = 16u << 20;

KSH_LogFile::KSH_LogFile(const char *what, bool buffered) : what_(what), buffered_(buffered) {}

KSH_LogFile::~KSH_LogFile() { close(); }

int KSH_LogFile::openPath(const std::string &path, int *fd) {
  if (path == "-") {
    *fd = STDOUT_FILENO;
    return 0;
  }
  *fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  return *fd < 0 ? errno : 0;
}

void KSH_LogFile::report(const char *step, int err) {
  if (reported_) return;
  reported_ = true;
  KSH_TRC_ERR("The %s %s cannot be %s: %s; requests are served without it", what_, path_.c_str(), step,
              std::strerror(err));
}

int KSH_LogFile::open(const char *path) {
  close();
  if (path == nullptr || *path == '\0') return 0;
  std::string p(path);
  if (p != "-" && p[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) p = std::string(cwd) + "/" + p;
  }
  int fd = -1;
  int err = openPath(p, &fd);
  {
    std::lock_guard<std::mutex> g(mu_);
    path_ = p;
    fd_ = err == 0 ? fd : -1;
    ownsFd_ = err == 0 && fd != STDOUT_FILENO;
    reported_ = false;
    if (err != 0) report("opened", err);
    enabled_.store(true);
  }
  {
    std::lock_guard<std::mutex> g(gOpenLogsMutex);
    gOpenLogs.insert(this);
  }
  if (buffered_) {
    {
      std::lock_guard<std::mutex> g(pendingMu_);
      stopFlusher_ = false;
    }
    try {
      flusher_ = std::thread(&KSH_LogFile::flusherLoop, this);
    } catch (...) {
      // Without its thread the log writes when 64 KiB are waiting, and at close.
      KSH_TRC_ERR("The %s %s has no writing thread; lines are written in blocks", what_, p.c_str());
    }
  }
  return err == 0 ? 0 : 6;
}

void KSH_LogFile::flusherLoop() {
  std::unique_lock<std::mutex> lock(pendingMu_);
  while (!stopFlusher_) {
    flushCv_.wait_for(lock, kFlushInterval, [this] { return stopFlusher_ || pending_.size() >= kFlushBytes; });
    if (pending_.empty()) continue;
    lock.unlock();
    flushPending();
    lock.lock();
  }
}

void KSH_LogFile::flushPending() {
  std::lock_guard<std::mutex> g(mu_);
  std::string lines;
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> p(pendingMu_);
    lines.swap(pending_);
    dropped = dropped_;
    dropped_ = 0;
  }
  if (dropped > 0)
    KSH_TRC_ERR("The %s %s fell behind: %llu lines were dropped", what_, path_.c_str(),
                static_cast<unsigned long long>(dropped));
  if (!lines.empty() && fd_ >= 0) (void)writeAll(lines.data(), lines.size());
}

void KSH_LogFile::close() {
  {
    std::lock_guard<std::mutex> g(gOpenLogsMutex);
    gOpenLogs.erase(this);
  }
  if (flusher_.joinable()) {
    {
      std::lock_guard<std::mutex> p(pendingMu_);
      stopFlusher_ = true;
    }
    flushCv_.notify_all();
    flusher_.join();
  }
  flushPending();
  std::lock_guard<std::mutex> g(mu_);
  if (ownsFd_ && fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
  ownsFd_ = false;
  path_.clear();
  reported_ = false;
  enabled_.store(false);
}

int KSH_LogFile::write(const char *text, size_t n) {
  if (!enabled()) return 5;
  if (buffered_) {
    // Only the log's own thread writes: the caller copies its line and goes on. Without that
    // thread, the caller that fills the buffer writes it.
    size_t waiting;
    {
      std::lock_guard<std::mutex> p(pendingMu_);
      if (pending_.size() + n > kPendingMax) {
        ++dropped_;
        return 0;
      }
      pending_.append(text, n);
      waiting = pending_.size();
    }
    if (waiting >= kFlushBytes && waiting - n < kFlushBytes) {
      if (flusher_.joinable()) flushCv_.notify_one();
      else flushPending();
    }
    return 0;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return 8;
  return writeAll(text, n);
}

int KSH_LogFile::writeAll(const char *text, size_t n) {
  // O_APPEND puts the whole write at the end; a short write (a full disk) is completed under the
  // lock, so no other line comes between its parts.
  for (size_t off = 0; off < n;) {
    ssize_t w = ::write(fd_, text + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      report("written", w < 0 ? errno : ENOSPC);
      return 8;
    }
    off += static_cast<size_t>(w);
  }
  reported_ = false;
  return 0;
}

int KSH_LogFile::reopen() {
  std::string p = path();
  if (p.empty() || p == "-") return 5;
  // What waits belongs to the file that was open until now.
  if (buffered_) flushPending();
  int fd = -1;
  int err = openPath(p, &fd);
  std::lock_guard<std::mutex> g(mu_);
  if (path_ != p) {  // closed or opened elsewhere meanwhile
    if (err == 0) (void)::close(fd);
    return 5;
  }
  if (err != 0) {
    reported_ = false;
    report("opened again", err);
    return 6;
  }
  if (ownsFd_ && fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
  ownsFd_ = true;
  reported_ = false;
  KSH_TRC(KSH_TRC_DETAIL, "The %s %s was opened again", what_, p.c_str());
  return 0;
}

std::string KSH_LogFile::path() const {
  std::lock_guard<std::mutex> g(mu_);
  return path_;
}

int KSH_ReopenLogFiles() {
  std::lock_guard<std::mutex> g(gOpenLogsMutex);
  int failed = 0;
  for (KSH_LogFile *log : gOpenLogs)
    if (log->reopen() == 6) ++failed;
  return failed;
}
