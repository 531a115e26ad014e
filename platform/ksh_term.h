// Terminal echo for password prompts. KSH_EchoOff switches the echo of a terminal off for its
// lifetime and back on when it ends; a signal that ends the process meanwhile (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) restores the echo first, so an interrupted prompt never leaves a silent
// terminal behind. One prompt at a time per process (the command line has one thread).
#pragma once

class KSH_EchoOff {
 public:
  // fd: the terminal's descriptor (standard input for prompts).
  explicit KSH_EchoOff(int fd);
  ~KSH_EchoOff();
  KSH_EchoOff(const KSH_EchoOff &) = delete;
  KSH_EchoOff &operator=(const KSH_EchoOff &) = delete;

  // False when fd is no terminal or its attributes could not be read or set: the echo is then
  // unchanged and the caller must not read a secret from it.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};
