// Append-only log files shared by every thread of the server: the audit trail and the access log.
// A line is written whole: one write(2) on a descriptor opened with O_APPEND, under the file's
// lock, so lines of different threads never interleave, and a line is in the kernel (visible to
// every reader, kept when the process dies) when KSH_LogFile::write returns. There is no buffer
// in the process to flush.
//
// A buffered log (the access log, written on the connection threads for every request) instead
// gathers whole lines in memory and writes them in one write(2) at least every 200 ms, or as soon
// as 64 KiB are waiting, from a thread of its own; closing and reopening write what waits first.
// When 16 MiB wait (the disk does not keep up), further lines are dropped and the number of
// dropped lines is reported with the next write.
//
// KSH_ReopenLogFiles opens every open log file again by its path, so that a file that logrotate
// moved away is created anew (kshhost calls it on SIGHUP). A file that cannot be opened or written
// is reported once (an error-class trace line naming the file and the reason) and the server
// keeps serving; the report is made again only after the file worked in between.
//
// Lock order: the list of open log files, then a file's own lock, then its lock of waiting lines.
// Nothing else is taken inside.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class KSH_LogFile {
 public:
  // what names the log in reports ("audit trail", "access log"); buffered as described above.
  explicit KSH_LogFile(const char *what, bool buffered = false);
  // Closes the file.
  ~KSH_LogFile();
  KSH_LogFile(const KSH_LogFile &) = delete;
  KSH_LogFile &operator=(const KSH_LogFile &) = delete;

  // Opens path for appending (created with mode 0640 when missing; a relative path is taken from
  // the working folder now), "-" for standard output; null or "" leaves the log off. An open
  // file is closed first. 0 (also for off); 6 when the file cannot be opened (reported; the log
  // stays configured, so a later reopen may succeed, and writes are refused meanwhile).
  [[nodiscard]] int open(const char *path);
  // Closes the file; the log is off afterwards. Safe to call when it is off.
  void close();
  // True when a path is configured (also while the file cannot be opened). Lock-free.
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Writes n bytes (one whole line with its newline) in one write(2) under the lock. 0; 5 when
  // the log is off; 8 when the file is not open or the write failed (reported once). A buffered
  // log only takes the line (0, or 5 when off); its writes report their own failures.
  [[nodiscard]] int write(const char *text, size_t n);
  // Opens the configured path again and swaps the new descriptor in (the old one is closed).
  // 0, 5 when the log is off or writes to standard output, 6 when the path cannot be opened
  // (reported; the old descriptor is kept then).
  int reopen();
  // The configured path ("" when off).
  std::string path() const;

 private:
  int openPath(const std::string &path, int *fd);
  void report(const char *step, int err);    // caller holds mu_
  int writeAll(const char *text, size_t n);  // caller holds mu_
  void flushPending();                       // takes mu_, then pendingMu_
  void flusherLoop();

  const char *what_;
  const bool buffered_;
  std::mutex pendingMu_;        // taken after mu_ when both are held
  std::string pending_;         // guarded by pendingMu_: whole lines not yet written
  uint64_t dropped_ = 0;        // guarded by pendingMu_: lines dropped since the last write
  bool stopFlusher_ = false;    // guarded by pendingMu_
  std::condition_variable flushCv_;
  std::thread flusher_;         // started by open, ended by close
  mutable std::mutex mu_;
  std::string path_;        // guarded by mu_
  int fd_ = -1;             // guarded by mu_
  bool ownsFd_ = false;     // guarded by mu_ (false for standard output)
  bool reported_ = false;   // guarded by mu_: a failure was reported and nothing worked since
  std::atomic<bool> enabled_{false};
};

// Reopens every log file that is open (KSH_LogFile::reopen). Returns how many could not be
// opened again. Thread-safe; not async-signal-safe (call it from a thread that took the signal).
int KSH_ReopenLogFiles();
