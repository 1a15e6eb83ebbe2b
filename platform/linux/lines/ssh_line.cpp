// An SSH line: a session channel with a pty of 80 by 25 and a shell (the
// call's steps are SshCaller's). A pump of the line's own carries the
// channel's bytes to and from one end of a socket pair whose other end is
// the line's descriptor: the line is an FdLine like the others, and the
// channel's end is the descriptor's end, which the far end going away
// makes of it.
//
// With the user at the display the call is made on the line's thread: the
// line is there at once, its carrier low, and the carrier rises when the
// shell's channel is open; the user answers its questions on a prompt
// line, and a hang-up or the program's end cancels it. Without the user
// the call is made before the line exists, so that a refused key or login
// is told as any line that cannot be opened is, with nothing sent.
#include <libssh/server.h>  // ssh_send_keepalive, which a client may send too
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/ssh_call.h"
#include "platform/linux/lines/ssh_keep_alive.h"

namespace linux_side {
namespace {

constexpr std::size_t kPumpChunk = 16 * 1024;
// While the host streams on its own, the pump takes what came once a
// display frame rather than at every chunk the host's pty writes, as the
// line's reader does; a key typed meanwhile ends the rest at once. A take
// of this much or more is a fast host, never kept waiting.
constexpr int kStreamRestMs = 16;
constexpr auto kStreamGap = std::chrono::milliseconds(2 * kStreamRestMs);
constexpr std::size_t kFastTake = 2048;
constexpr std::uint8_t kCarrierLow = machine::modem::kDsr | machine::modem::kCts;
constexpr std::uint8_t kCarrierUp = kCarrierLow | machine::modem::kDcd;

// Asks the host for an answer it must give (a global request it does not
// know, which it refuses). libssh lets one such request wait for its
// answer at a time: a call finds the last one's answer and takes it, or
// sends a new one, so the second call sends one whenever the first did
// not, and one request is always out.
void AskHost(ssh_session session) {
  ssh_send_keepalive(session);
  ssh_send_keepalive(session);
}

// Carries bytes between an open channel and its end of the socket pair
// until either ends, or the host stops answering; then the channel is
// closed and the call hung up.
class Pump {
 public:
  explicit Pump(SshCaller& call, posix::UniqueFd local, const LineConfig& config)
      : socket_(call.TakeSocket()),
        session_(call.TakeSession()),
        channel_(call.TakeChannel()),
        local_(std::move(local)),
        alive_(config.ssh_alive_interval_s, config.ssh_alive_count, KeepAlive::Clock::now()) {}

  void Run() {
    ssh_set_blocking(session_.get(), 0);
    while (Exchange()) {
    }
    channel_.reset();
    session_.reset();
    socket_.Reset();
    local_.Reset();  // the line reads its end: the carrier is gone
  }

 private:
  // One round: what the host sent to the line, what the line sent to the
  // host. False once either has ended.
  bool Exchange() {
    pollfd waits[] = {{ssh_get_fd(session_.get()), POLLIN, 0}, {local_.get(), POLLIN, 0}};
    const bool rest = resting_;
    resting_ = false;
    // Unless a keep-alive is due first: then the wait ends when it is.
    const int ready = rest ? ::poll(&waits[1], 1, kStreamRestMs)
                           : ::poll(waits, 2, alive_.WaitMs(KeepAlive::Clock::now()));
    if (ready < 0 && errno != EINTR) return false;
    std::size_t taken = 0;
    if (!TakeFromHost(taken)) return false;
    if (!KeepHostAlive(taken != 0 || (waits[0].revents & POLLIN) != 0)) return false;
    if (!(waits[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      resting_ = Streaming(taken);
      return true;
    }
    std::uint8_t buffer[kPumpChunk];
    const ssize_t got = ::read(local_.get(), buffer, sizeof buffer);
    if (got <= 0) return got < 0 && errno == EINTR;
    ssh_set_blocking(session_.get(), 1);
    const int sent = ssh_channel_write(channel_.get(), buffer, static_cast<std::uint32_t>(got));
    ssh_set_blocking(session_.get(), 0);
    if (sent != got) return false;
    last_take_ = {};  // a conversation: the answer is taken at once
    // A write that waited for the host's window read what came meanwhile
    // into the session, where the socket no longer shows it: it goes to
    // the line now, or the next wait would sit on it.
    return TakeFromHost(taken);
  }

  // Whether the host streams on its own: a small take within two frames
  // of the last one, nothing sent since.
  bool Streaming(std::size_t taken) {
    if (taken == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    const bool streaming = taken < kFastTake && now - last_take_ < kStreamGap;
    last_take_ = now;
    return streaming;
  }

  // Everything the session holds from the host, to the line, added to
  // taken. False once the channel has ended.
  bool TakeFromHost(std::size_t& taken) {
    std::uint8_t buffer[kPumpChunk];
    for (;;) {
      const int got = ssh_channel_read_nonblocking(channel_.get(), buffer, sizeof buffer, 0);
      if (got < 0) return false;
      if (got == 0) break;
      if (!WriteAll(buffer, static_cast<std::size_t>(got))) return false;
      taken += static_cast<std::size_t>(got);
    }
    return !ssh_channel_is_eof(channel_.get()) && ssh_channel_is_open(channel_.get());
  }

  // Whatever the host sent is its answer; a host silent through every
  // asking is gone, even though its connection stays up.
  bool KeepHostAlive(bool heard) {
    const auto now = KeepAlive::Clock::now();
    if (heard) alive_.Heard(now);
    switch (alive_.Next(now)) {
      case AliveStep::Wait:
        break;
      case AliveStep::Ask:
        AskHost(session_.get());
        break;
      case AliveStep::Drop:
        return false;
    }
    return true;
  }

  // To the line, which is slowed to the UART's pace: waiting here holds
  // the host back through the channel's window.
  bool WriteAll(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t wrote = ::write(local_.get(), bytes, count);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      bytes += wrote;
      count -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  posix::UniqueFd socket_;  // the session's, closed after it is freed
  SshSession session_;
  SshChannel channel_;
  posix::UniqueFd local_;
  KeepAlive alive_;
  std::chrono::steady_clock::time_point last_take_{};
  bool resting_ = false;  // the next round waits a frame for the line only
};

bool MakePair(posix::UniqueFd& line_end, posix::UniqueFd& pump_end, std::string& why) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("channel: ") + std::strerror(errno);
    return false;
  }
  line_end.Reset(pair[0]);
  pump_end.Reset(pair[1]);
  return true;
}

std::string SshDescription(const LineConfig& config) {
  return "ssh:" + (config.user.empty() ? "" : config.user + "@") + config.host + ":" + config.port;
}

// A call made before the line: the pump runs on a thread of its own.
class SshLine : public FdLine {
 public:
  SshLine(LoginBridge bridge, std::string description)
      : FdLine(std::move(bridge.fd), std::move(description)), pump_(std::move(bridge.pump)) {
    AllowReadingOnCpu();  // the pump's end of the socket pair is the far end
  }
  // The line's end goes first: the pump sees it go, and hangs up.
  ~SshLine() override {
    Close();
    pump_.reset();
  }

 private:
  std::shared_ptr<void> pump_;
};

// A call made on the line's own thread, which then pumps.
class CallingSshLine : public FdLine {
 public:
  CallingSshLine(posix::UniqueFd line_end, posix::UniqueFd pump_end, const LineConfig& config,
                 std::shared_ptr<LineNotes> notes, std::shared_ptr<LineQuestions> questions)
      : FdLine(std::move(line_end), SshDescription(config)),
        pump_end_(std::move(pump_end)),
        notes_(notes),
        config_(config),
        caller_(config, std::move(notes), std::move(questions)),
        state_(std::make_shared<LineState>()) {
    state_->Set("calling");
    AllowReadingOnCpu();
  }

  ~CallingSshLine() override {
    caller_.Cancel();
    Close();  // a pump under way sees its end go, and hangs up
    if (thread_.joinable()) thread_.join();
  }

  void Start(machine::LineSink& sink) override {
    BeginCall(sink);
    FdLine::Start(sink);
    thread_ = std::thread([this] { CallAndPump(); });
  }
  bool StartOnCpu(machine::LineSink& sink) override {
    BeginCall(sink);
    const bool on_cpu = FdLine::StartOnCpu(sink);
    if (on_cpu) thread_ = std::thread([this] { CallAndPump(); });
    return on_cpu;
  }

  void Stop() override {
    {
      std::lock_guard lock(sink_lock_);
      sink_ = nullptr;
    }
    FdLine::Stop();
  }

  std::shared_ptr<const LineState> state() const { return state_; }

 private:
  // The carrier is low until the shell is open.
  void BeginCall(machine::LineSink& sink) {
    {
      std::lock_guard lock(sink_lock_);
      sink_ = &sink;
    }
    sink.ModemLines(kCarrierLow);
  }

  void CallAndPump() {
    std::string why;
    if (!caller_.Call(why)) {
      // The status line names the step; the whole reason is told at the end.
      state_->Set("NO CARRIER: " + why.substr(0, why.find(':')));
      if (notes_) notes_->Add(why);
      pump_end_.Reset();  // the line hears its far end go: NO CARRIER
      return;
    }
    state_->Set("");  // the carrier says the rest
    {
      std::lock_guard lock(sink_lock_);
      if (sink_) sink_->ModemLines(kCarrierUp);
    }
    Pump(caller_, std::move(pump_end_), config_).Run();
  }

  posix::UniqueFd pump_end_;
  std::shared_ptr<LineNotes> notes_;
  LineConfig config_;
  SshCaller caller_;
  std::mutex sink_lock_;
  machine::LineSink* sink_ = nullptr;  // until Stop, under sink_lock_
  std::shared_ptr<LineState> state_;   // for the status line while calling
  std::thread thread_;
};

}  // namespace

std::shared_ptr<const LineState> SshLineState(const machine::Line& line) {
  const auto* calling = dynamic_cast<const CallingSshLine*>(&line);
  return calling ? calling->state() : nullptr;
}

LoginBridge CallSshInBackground(const LineConfig& config, std::string& why) {
  LoginBridge bridge;
  posix::UniqueFd pump_end;
  if (!MakePair(bridge.fd, pump_end, why)) return {};
  auto caller = std::make_shared<SshCaller>(config, nullptr, nullptr);
  auto thread =
      std::make_shared<std::thread>([caller, config, end = std::move(pump_end)]() mutable {
        std::string failed;
        if (!caller->Call(failed)) return;  // the end closes: the call failed
        const std::uint8_t up = kLoginCallUp;
        if (::write(end.get(), &up, 1) != 1) return;
        Pump(*caller, std::move(end), config).Run();
      });
  bridge.pump = std::shared_ptr<void>(nullptr, [caller, thread](void*) {
    caller->Cancel();
    thread->join();
  });
  return bridge;
}

LoginBridge StartSsh(const LineConfig& config, std::shared_ptr<LineNotes> notes, std::string& why) {
  SshCaller caller(config, std::move(notes), nullptr);
  if (!caller.Call(why)) return {};
  LoginBridge bridge;
  posix::UniqueFd pump_end;
  if (!MakePair(bridge.fd, pump_end, why)) return {};
  auto pump = std::make_shared<Pump>(caller, std::move(pump_end), config);
  auto thread = std::make_shared<std::thread>([pump] { pump->Run(); });
  bridge.pump = std::shared_ptr<void>(nullptr, [pump, thread](void*) { thread->join(); });
  return bridge;
}

std::unique_ptr<machine::Line> OpenSshLine(const LineConfig& config,
                                           std::shared_ptr<LineNotes> notes,
                                           std::shared_ptr<LineQuestions> questions,
                                           std::string& why) {
  if (questions && questions->Served()) {
    posix::UniqueFd line_end, pump_end;
    if (!MakePair(line_end, pump_end, why)) return nullptr;
    return std::make_unique<CallingSshLine>(std::move(line_end), std::move(pump_end), config,
                                            std::move(notes), std::move(questions));
  }
  LoginBridge bridge = StartSsh(config, std::move(notes), why);
  if (!bridge.fd.valid()) return nullptr;
  return std::make_unique<SshLine>(std::move(bridge), SshDescription(config));
}

}  // namespace linux_side
