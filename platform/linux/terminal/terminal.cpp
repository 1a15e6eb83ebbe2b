#include "platform/linux/terminal/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "platform/dos/dos.h"
#include "platform/linux/lines/lines.h"

namespace linux_side::terminal {
namespace {

// A request to stop from the user's side: the program's own Ctrl-Break.
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Faults: the process cannot go on, so it gives the terminal back and dies.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// Signals this program has no use for whose default action ends the
// process: whoever sends one (a quit key, a limit reached, a timer, a user
// signal) means the process to end, so it ends as asked, with the terminal
// given back first. One that was ignored when we started stays ignored.
constexpr int kEndingSignals[] = {
    SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kStandardError = 2;
constexpr std::size_t kLeaveLimit = 256;
constexpr std::size_t kCopyChunk = 4096;

// Everything the handlers read lives here, written before the handlers can
// look at it and flagged through atomics.
struct SignalState {
  std::atomic<int> wake_fd{-1};
  std::atomic<bool> resized{false};
  std::atomic<bool> have_saved{false};
  int terminal_fd = -1;
  termios saved{};
  std::atomic<std::size_t> leave_length{0};
  char leave[kLeaveLimit] = {};
  std::atomic<int> capture_fd{-1};  // the buffer that standard error goes to
  std::atomic<int> real_stderr{-1};
};
SignalState state;

// The ending signals whose handler we installed (the others were ignored).
std::array<bool, NSIG> ending_installed{};

void WriteAllRaw(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written <= 0) return;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

void Wake() {
  const int fd = state.wake_fd.load();
  const std::uint64_t one = 1;
  if (fd >= 0) [[maybe_unused]]
    const ssize_t written = ::write(fd, &one, sizeof one);
}

// Async-signal-safe: only read, write, lseek, dup2 and tcsetattr.
void RestoreFromSignal() {
  if (state.have_saved.load()) {
    WriteAllRaw(state.terminal_fd, state.leave, state.leave_length.load());
    ::tcsetattr(state.terminal_fd, TCSANOW, &state.saved);
  }
  UndoLinesFromSignal();
  const int capture = state.capture_fd.load();
  const int real = state.real_stderr.load();
  if (capture >= 0 && real >= 0) {
    char buffer[kCopyChunk];
    ::lseek(capture, 0, SEEK_SET);
    ssize_t got;
    while ((got = ::read(capture, buffer, sizeof buffer)) > 0) {
      WriteAllRaw(real, buffer, static_cast<std::size_t>(got));
    }
    ::dup2(real, kStandardError);
  }
}

void OnBreakSignal(int) {
  const int saved_errno = errno;
  dos::RequestBreak();
  Wake();
  errno = saved_errno;
}

void OnResize(int) {
  const int saved_errno = errno;
  state.resized = true;
  Wake();
  errno = saved_errno;
}

// The handler was installed with SA_RESETHAND, so the signal raised again
// here meets the default action as soon as the handler returns.
void OnFatalSignal(int signal_number) {
  RestoreFromSignal();
  ::raise(signal_number);
}

void Handle(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

bool Ignored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Calls f with every ending signal, the real-time ones included.
template <typename F>
void ForEachEndingSignal(F f) {
  for (int signal_number : kEndingSignals) f(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) f(signal_number);
}

}  // namespace

void InstallSignalHandlers(const posix::WakeEvent& wake) {
  state.wake_fd = wake.PollFd();
  for (int signal_number : kBreakSignals) Handle(signal_number, OnBreakSignal, SA_RESTART);
  for (int signal_number : kFatalSignals) Handle(signal_number, OnFatalSignal, SA_RESETHAND);
  ForEachEndingSignal([](int signal_number) {
    ending_installed[signal_number] = !Ignored(signal_number);
    if (ending_installed[signal_number]) Handle(signal_number, OnFatalSignal, SA_RESETHAND);
  });
  Handle(SIGWINCH, OnResize, SA_RESTART);
  Handle(SIGPIPE, SIG_IGN, 0);
}

void RemoveSignalHandlers() {
  for (int signal_number : kBreakSignals) Handle(signal_number, SIG_DFL, 0);
  for (int signal_number : kFatalSignals) Handle(signal_number, SIG_DFL, 0);
  ForEachEndingSignal([](int signal_number) {
    if (ending_installed[signal_number]) Handle(signal_number, SIG_DFL, 0);
    ending_installed[signal_number] = false;
  });
  Handle(SIGWINCH, SIG_DFL, 0);
  state.wake_fd = -1;
}

bool TakeTerminal(int fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return false;
  state.terminal_fd = fd;
  state.saved = settings;
  state.have_saved = true;
  cfmakeraw(&settings);
  return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

void GiveTerminalBack() {
  if (!state.have_saved.exchange(false)) return;
  ::tcsetattr(state.terminal_fd, TCSADRAIN, &state.saved);
}

void SetLeaveSequence(std::string_view sequence) {
  const std::size_t length = std::min(sequence.size(), kLeaveLimit);
  state.leave_length = 0;
  std::memcpy(state.leave, sequence.data(), length);
  state.leave_length = length;
}

bool CaptureStandardError() {
  posix::UniqueFd buffer(::memfd_create("zq5-term-stderr", MFD_CLOEXEC));
  posix::UniqueFd real(::fcntl(kStandardError, F_DUPFD_CLOEXEC, 0));
  if (!buffer.valid() || !real.valid()) return false;
  if (::dup2(buffer.get(), kStandardError) < 0) return false;
  state.real_stderr = real.Release();
  state.capture_fd = buffer.Release();
  return true;
}

void ReleaseStandardError() {
  const int capture = state.capture_fd.exchange(-1);
  const int real = state.real_stderr.exchange(-1);
  if (capture < 0 || real < 0) return;
  ::dup2(real, kStandardError);
  char buffer[kCopyChunk];
  ::lseek(capture, 0, SEEK_SET);
  ssize_t got;
  while ((got = ::read(capture, buffer, sizeof buffer)) > 0) {
    WriteAllRaw(kStandardError, buffer, static_cast<std::size_t>(got));
  }
  ::close(capture);
  ::close(real);
}

int RealStandardError() {
  const int real = state.real_stderr.load();
  return real >= 0 ? real : kStandardError;
}

void SetOutputProcessing(bool on) {
  if (!state.have_saved.load()) return;
  termios settings{};
  if (::tcgetattr(state.terminal_fd, &settings) != 0) return;
  settings.c_oflag = on ? state.saved.c_oflag : settings.c_oflag & ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(state.terminal_fd, TCSADRAIN, &settings);
}

// Looked at before it is taken: every poll asks, and a plain load is far
// cheaper than the exchange.
bool TakeResize() {
  return state.resized.load(std::memory_order_relaxed) && state.resized.exchange(false);
}

}  // namespace linux_side::terminal
