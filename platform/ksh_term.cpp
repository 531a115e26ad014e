// Echo off through termios, with the saved attributes restored on exit and on fatal signals.
#include "platform/ksh_term.h"

#include <csignal>
#include <cstring>

#include <termios.h>
#include <unistd.h>

#include "platform/ksh_trace.h"

KSH_TRACE_UNIT("ksh_term");

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Saved state of the one active guard; read by the signal handler.
volatile sig_atomic_t gSavedValid = 0;
int gSavedFd = -1;
struct termios gSaved;
struct sigaction gOldActions[sizeof kSignals / sizeof kSignals[0]];

void restoreOnSignal(int sig) {
  if (gSavedValid) tcsetattr(gSavedFd, TCSANOW, &gSaved);
  gSavedValid = 0;
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

KSH_EchoOff::KSH_EchoOff(int fd) {
  if (gSavedValid || !isatty(fd)) {
    KSH_TRC(KSH_TRC_STEP, "Descriptor %d is no terminal, echo not switched", fd);
    return;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    KSH_TRC_ERR("Terminal attributes of descriptor %d cannot be read", fd);
    return;
  }
  gSaved = t;
  gSavedFd = fd;
  gSavedValid = 1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = restoreOnSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &sa, &gOldActions[i]);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Keep the line feed of the answer visible so the next output starts on a new line.
  t.c_lflag |= ECHONL;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    KSH_TRC_ERR("Terminal attributes of descriptor %d cannot be set", fd);
    gSavedValid = 0;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &gOldActions[i], nullptr);
    return;
  }
  active_ = true;
}

KSH_EchoOff::~KSH_EchoOff() {
  if (!active_) return;
  tcsetattr(gSavedFd, TCSANOW, &gSaved);
  gSavedValid = 0;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &gOldActions[i], nullptr);
}
