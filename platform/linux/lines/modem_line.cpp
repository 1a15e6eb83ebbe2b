// The modem line: a Hayes-compatible modem of our own on the far side of
// the UART. In command mode it answers the program's bytes (hayes.h); it
// dials telnet and raw TCP addresses and the names of the dialling
// directory (phonebook.h), and answers telnet calls on a listening socket.
//
// Threads: the machine's thread only hands over (Send, Configure) under a
// lock of the line's own and wakes the modem's thread, which owns the
// interpreter, the sockets and the directory. What the modem has for the
// computer (echo, result codes, the far end's data, the modem status lines)
// goes in order through a small queue to a third thread that calls the
// sink, so that a machine that holds the far end back (a full inbox) never
// stops the modem from hearing +++ or a hang-up. None of the line's locks
// is held while the sink is called.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/lines/hayes.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/name_lookup.h"
#include "platform/linux/lines/phonebook.h"
#include "platform/linux/lines/telnet_codec.h"
#include "platform/posix/fd.h"

namespace linux_side {
namespace {

constexpr std::size_t kReadChunk = 4096;
// What waits for the computer before the modem stops reading the far end.
constexpr std::size_t kToComputerLimit = 16 * 1024;
// The modem's own words for the computer (echo, result codes) that may wait
// behind the far end's data; more echo than this is lost, as a real modem's
// buffer overflows, rather than holding the computer's bytes back.
constexpr std::size_t kSaidLimit = 4 * 1024;
// What waits for the far end (or for the modem's thread) before more is lost.
constexpr std::size_t kSendLimit = 64 * 1024;
// The far end is read only while its answers (the telnet replies) leave
// room: a chunk's replies are at most a few times its size, so reading
// stops at half the limit and no reply is lost to one chunk.
constexpr std::size_t kReadWhileUnsentBelow = kSendLimit / 2;
// What a lent program may have waiting for the far end: the rest of the
// send limit is the codec's replies' (reading goes on up to
// kReadWhileUnsentBelow, and one chunk's replies come on top), so that
// data given within this room is never lost to the limit.
constexpr std::size_t kLentDataLimit = kSendLimit / 4;
constexpr int kListenBacklog = 4;
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kBusyText = "BUSY\r\n";
constexpr int kWaitForever = -1;

hayes::Millis NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string PeerName(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "a caller";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "a caller";
  return std::string(host) + ":" + port;
}

// The modem's words and data for the computer, handed to the sink on a
// thread of their own, in order.
class ToComputer {
 public:
  enum class Kind : std::uint8_t { Data, Said, Lines, Closed };
  struct Item {
    Kind kind;
    std::vector<std::uint8_t> bytes;
    std::uint8_t lines = 0;
  };

  // room: called (on this thread) when the queue has room again.
  void Start(machine::LineSink& sink, std::function<void()> room) {
    room_ = std::move(room);
    thread_ = std::thread([this, &sink] { Run(sink); });
  }
  void Stop() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Push(Kind kind, std::vector<std::uint8_t> bytes, std::uint8_t lines = 0) {
    if ((kind == Kind::Data || kind == Kind::Said) && bytes.empty()) return;
    {
      std::lock_guard guard(lock_);
      if (kind == Kind::Said) {
        if (said_waiting_ + bytes.size() > kSaidLimit) return;
        said_waiting_ += bytes.size();
      }
      waiting_ += bytes.size();
      items_.push_back({kind, std::move(bytes), lines});
    }
    ready_.notify_one();
  }
  bool HasRoom() const {
    std::lock_guard guard(lock_);
    return waiting_ < kToComputerLimit;
  }

 private:
  void Run(machine::LineSink& sink) {
    for (;;) {
      Item item;
      {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [this] { return stop_ || !items_.empty(); });
        if (stop_) return;
        item = std::move(items_.front());
        items_.pop_front();
      }
      if (!Hand(item, sink)) return;  // the machine is stopping
      bool room_again = false;
      {
        std::lock_guard guard(lock_);
        room_again =
            waiting_ >= kToComputerLimit && waiting_ - item.bytes.size() < kToComputerLimit;
        waiting_ -= item.bytes.size();
        if (item.kind == Kind::Said) said_waiting_ -= item.bytes.size();
      }
      if (room_again) room_();
    }
  }
  static bool Hand(const Item& item, machine::LineSink& sink) {
    switch (item.kind) {
      case Kind::Data:
        return sink.Received(item.bytes);
      case Kind::Said:
        sink.ModemSays(item.bytes);
        return true;
      case Kind::Lines:
        sink.ModemLines(item.lines);
        return true;
      case Kind::Closed:
        sink.Closed();
        return true;
    }
    return true;
  }

  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  std::size_t waiting_ = 0;
  std::size_t said_waiting_ = 0;  // the part of waiting_ that is the modem's words
  bool stop_ = false;
  std::function<void()> room_;
  std::thread thread_;
};

// One call: dialling, or up.
struct Call {
  // An SSH or RLogin call's own thread, first so that it goes last, after fd.
  std::shared_ptr<void> login;
  bool awaiting_login = false;  // fd's first byte says whether the call is up
  posix::UniqueFd fd;
  bool connecting = false;
  bool up = false;
  // A telnet call dialled and connected, whose far end has not spoken yet:
  // an answering modem says nothing until it answers, so CONNECT waits for
  // its first bytes (or the dial's S7 runs out).
  bool unanswered = false;
  bool telnet = true;
  std::unique_ptr<TelnetCodec> codec;
  std::vector<std::uint8_t> outgoing;  // for the far end, not written yet
  std::string peer;                    // "bbs.example.org:23"
  std::unique_ptr<NameLookup> lookup;  // while the name is looked up
  AddressList addresses;
  const addrinfo* next = nullptr;  // the next address to try
  int error = ECONNREFUSED;        // why the last address failed
};

class ModemLine final : public machine::Line {
 public:
  ModemLine(posix::UniqueFd listener, std::string listening_on, std::string dial,
            LineConfig login_settings)
      : login_settings_(std::move(login_settings)),
        listener_(std::move(listener)),
        listening_on_(std::move(listening_on)),
        dial_at_start_(std::move(dial)),
        phonebook_(Phonebook::DefaultPath()),
        state_(std::make_shared<LineState>()) {
    wake_.Open();
    phonebook_.Refresh();
    reported_ = StateText();  // command mode, and what the directory's reading had to say
    state_->Set(reported_);
    // The caller's hang-up at the terminal: as DTR falling, the call ends
    // and the modem stays, answering AT at once.
    state_->SetHangUp([this] {
      {
        std::lock_guard guard(inbox_lock_);
        hang_up_asked_ = true;
      }
      wake_.Wake();
    });
  }
  ~ModemLine() override { Stop(); }

  void Start(machine::LineSink& sink) override {
    if (worker_.joinable()) return;
    to_computer_.Start(sink, [this] { wake_.Wake(); });
    to_computer_.Push(ToComputer::Kind::Lines, {}, modem_.ModemLines());
    lines_ = modem_.ModemLines();
    worker_ = std::thread([this] { Run(); });
  }

  void Send(std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard guard(inbox_lock_);
      // A computer that sends faster than the modem answers loses bytes,
      // as over a line without flow control.
      if (from_dte_.size() + bytes.size() > kSendLimit) return;
      from_dte_.insert(from_dte_.end(), bytes.begin(), bytes.end());
    }
    wake_.Wake();
  }

  void Configure(const machine::LineSettings& settings) override {
    {
      std::lock_guard guard(inbox_lock_);
      settings_ = settings;
    }
    wake_.Wake();
  }

  void Stop() override {
    state_->SetHangUp(nullptr);  // the status line may outlive the line
    if (worker_.joinable()) {
      stopping_ = true;
      wake_.Wake();
      worker_.join();
    }
    to_computer_.Stop();
  }

  // In data mode, the room left of what waits for the far end; with no call
  // up there is nobody to wait for.
  std::size_t SendRoom() override {
    std::lock_guard guard(inbox_lock_);
    if (!data_mode_) return kNoBound;
    const std::size_t unsent = from_dte_.size() + taken_ + far_unsent_;
    const std::size_t room = kLentDataLimit - std::min(unsent, kLentDataLimit);
    return telnet_call_ ? room / 2 : room;  // an IAC goes out doubled
  }

  std::string Describe() const override {
    return listening_on_.empty() ? "modem" : "modem, answering on " + listening_on_;
  }

  std::shared_ptr<const LineState> state() const { return state_; }

 private:
  void Run();
  int PollTimeout() const;
  void TakeFromDte(hayes::Millis now);
  void Serve(const pollfd& call, const pollfd& listener, const pollfd& ringing, hayes::Millis now);
  void Apply(hayes::Output& out, hayes::Millis now);
  void Act(const hayes::Action& action, hayes::Millis now);
  void StartDial(const std::string& number, hayes::Millis now);
  void LookedUp(hayes::Millis now);
  void TryNextAddress(hayes::Millis now);
  void FinishConnect(hayes::Millis now);
  void StartLoginDial(const DialTarget& target, hayes::Millis now);
  void FinishLoginDial(hayes::Millis now);
  void CallUp(hayes::Millis now);
  // Drops the call there was: its descriptor closes before an SSH call's
  // thread is waited for, which ends when it sees the descriptor go.
  void NewCall() {
    call_.fd.Reset();
    call_ = Call{};
  }
  void Answer(hayes::Millis now);
  void EndCall();
  void ReadFarEnd(hayes::Millis now);
  void WriteFarEnd();
  void ToFar(std::span<const std::uint8_t> bytes);
  void QueueForFar(std::span<const std::uint8_t> bytes);
  void Accept(hayes::Millis now);
  void Failed(hayes::Result result, hayes::Millis now);
  void Report();
  std::string StateText() const;
  void PublishUnsent();

  LineConfig login_settings_;  // the user, known hosts file and key of SSH and RLogin dials
  posix::UniqueFd listener_;
  std::string listening_on_;
  std::string dial_at_start_;
  Phonebook phonebook_;
  std::shared_ptr<LineState> state_;
  posix::WakeEvent wake_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  ToComputer to_computer_;

  std::mutex inbox_lock_;
  std::vector<std::uint8_t> from_dte_;             // guarded by inbox_lock_
  std::optional<machine::LineSettings> settings_;  // guarded by inbox_lock_
  bool hang_up_asked_ = false;                     // guarded by inbox_lock_
  // What SendRoom counts, as the modem's thread last left it (guarded by
  // inbox_lock_): the computer's bytes it has taken but not yet queued, and
  // the call's outgoing bytes.
  std::size_t taken_ = 0;
  std::size_t far_unsent_ = 0;
  bool data_mode_ = false;
  bool telnet_call_ = false;

  // The modem's thread's own.
  hayes::Interpreter modem_;
  std::uint8_t lines_ = 0;
  Call call_;
  posix::UniqueFd ringing_;  // a call that waits to be answered
  std::string ringing_peer_;
  std::string dialled_;       // as typed, for the status line
  std::string last_failure_;  // "NO CARRIER" until the next call
  std::string reported_;      // the state last told to the status line
  machine::LineSettings applied_;
  bool settings_known_ = false;
};

void ModemLine::Run() {
  while (!stopping_) {
    // Online, the far end is read while the computer has room for it; in
    // command mode with the call held, only its going is watched for.
    const bool online = modem_.state() == hayes::State::Online;
    const bool reading = (call_.up && (online || call_.unanswered) && to_computer_.HasRoom() &&
                          call_.outgoing.size() < kReadWhileUnsentBelow) ||
                         call_.awaiting_login;
    const bool watching = call_.up && modem_.state() == hayes::State::OnlineCommand;
    const bool writing = call_.connecting || !call_.outgoing.empty();
    const auto call_events = static_cast<short>((writing ? POLLOUT : 0) | (reading ? POLLIN : 0) |
                                                (watching ? POLLRDHUP : 0));
    const int call_fd = call_.fd.valid() && call_events != 0 ? call_.fd.get() : -1;
    pollfd waits[4] = {{wake_.PollFd(), POLLIN, 0},
                       {call_fd, call_events, 0},
                       {listener_.valid() ? listener_.get() : -1, POLLIN, 0},
                       {ringing_.valid() ? ringing_.get() : -1, POLLRDHUP, 0}};
    if (::poll(waits, 4, PollTimeout()) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (waits[0].revents != 0) wake_.Drain();
    const hayes::Millis now = NowMs();
    TakeFromDte(now);
    Serve(waits[1], waits[2], waits[3], now);
    hayes::Output out;
    modem_.Tick(now, out);
    Apply(out, now);
    WriteFarEnd();
    PublishUnsent();
    Report();
  }
}

void ModemLine::PublishUnsent() {
  std::lock_guard guard(inbox_lock_);
  taken_ = 0;
  far_unsent_ = call_.outgoing.size();
  data_mode_ = call_.up && modem_.state() == hayes::State::Online;
  telnet_call_ = call_.codec != nullptr;
}

int ModemLine::PollTimeout() const {
  const std::optional<hayes::Millis> due = modem_.Deadline();
  if (!due) return kWaitForever;
  return static_cast<int>(std::max<hayes::Millis>(0, *due - NowMs() + 1));
}

// The computer's bytes are taken whatever waits for it: its keys, +++
// and ATH never wait behind what the far end sent.
void ModemLine::TakeFromDte(hayes::Millis now) {
  std::vector<std::uint8_t> bytes;
  std::optional<machine::LineSettings> settings;
  bool hang_up = false;
  {
    std::lock_guard guard(inbox_lock_);
    bytes.swap(from_dte_);
    taken_ = bytes.size();  // still unsent until PublishUnsent counts them queued
    settings = std::exchange(settings_, std::nullopt);
    hang_up = std::exchange(hang_up_asked_, false);
  }
  hayes::Output out;
  if (hang_up) {
    modem_.CallerHungUp(out);
    last_failure_.clear();  // the caller's own doing: command mode, not NO CARRIER
    Apply(out, now);
  }
  if (settings &&
      (!settings_known_ || settings->baud != applied_.baud || settings->dtr != applied_.dtr)) {
    applied_ = *settings;
    settings_known_ = true;
    modem_.Settings(settings->baud, settings->dtr, out);
    Apply(out, now);
  }
  // --dial: once the program has set its speed, as if it typed ATDT.
  if (!dial_at_start_.empty() && applied_.baud != 0) {
    modem_.Dial(std::exchange(dial_at_start_, {}), now, out);
    Apply(out, now);
  }
  modem_.FromDte(bytes, now, out);
  Apply(out, now);
}

void ModemLine::Serve(const pollfd& call, const pollfd& listener, const pollfd& ringing,
                      hayes::Millis now) {
  if (call_.lookup && call_.lookup->done()) LookedUp(now);
  if (call.fd >= 0 && call.revents != 0) {
    if (call_.connecting) {
      FinishConnect(now);
    } else if (call_.awaiting_login) {
      FinishLoginDial(now);
    } else if (call_.up) {
      if ((call.revents & POLLIN) != 0) {
        ReadFarEnd(now);
      } else if ((call.revents & (POLLHUP | POLLERR)) != 0 && call_.unanswered) {
        Failed(hayes::Result::NoCarrier, now);  // gone before it answered
      } else if ((call.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
                 modem_.state() != hayes::State::Online) {
        // Gone while its caller is in command mode: what it sent last is lost.
        hayes::Output out;
        EndCall();
        modem_.CarrierLost(out);
        last_failure_ = "NO CARRIER";
        Apply(out, now);
      }
    }
  }
  if (listener.fd >= 0 && (listener.revents & POLLIN) != 0) Accept(now);
  if (ringing.fd >= 0 && ringing.revents != 0) {
    ringing_.Reset();
    modem_.CallerGone();
  }
}

void ModemLine::Apply(hayes::Output& out, hayes::Millis now) {
  to_computer_.Push(ToComputer::Kind::Said, std::exchange(out.to_dte, {}));
  ToFar(out.to_far);
  out.to_far.clear();
  const std::vector<hayes::Action> actions = std::exchange(out.actions, {});
  for (const hayes::Action& action : actions) Act(action, now);
  if (const std::uint8_t lines = modem_.ModemLines(); lines != lines_) {
    lines_ = lines;
    to_computer_.Push(ToComputer::Kind::Lines, {}, lines);
  }
}

void ModemLine::Act(const hayes::Action& action, hayes::Millis now) {
  switch (action.kind) {
    case hayes::Action::Kind::Dial:
      StartDial(action.number, now);
      break;
    case hayes::Action::Kind::Answer:
      Answer(now);
      break;
    case hayes::Action::Kind::HangUp:
      EndCall();
      ringing_.Reset();
      break;
  }
}

void ModemLine::Failed(hayes::Result result, hayes::Millis now) {
  EndCall();
  hayes::Output out;
  modem_.CallFailed(result, out);
  last_failure_ = std::string(hayes::ResultText(result));
  Apply(out, now);
}

// The directory first, then the number as an address. A name that no
// resolver knows, or a number that the directory does not have, is a line
// with no dial tone: the call never started.
void ModemLine::StartDial(const std::string& number, hayes::Millis now) {
  dialled_ = number;
  last_failure_.clear();
  const std::string address = phonebook_.Find(number).value_or(number);
  std::string why;
  const std::optional<DialTarget> target = ParseDialAddress(address, why);
  if (!target) return Failed(hayes::Result::NoDialtone, now);
  if (target->ssh || target->rlogin) return StartLoginDial(*target, now);
  NewCall();
  call_.telnet = target->telnet;
  call_.unanswered = target->telnet;
  call_.peer = target->host + ":" + target->port;
  // Looked up on a thread of its own: a slow name server holds neither the
  // computer's keys (one gives the dial up) nor the end of the line.
  call_.lookup = std::make_unique<NameLookup>(target->host, target->port, [this] { wake_.Wake(); });
}

// The name's addresses have come: the first is tried, or there is none.
void ModemLine::LookedUp(hayes::Millis now) {
  call_.addresses = call_.lookup->Take();
  call_.lookup.reset();
  if (!call_.addresses) return Failed(hayes::Result::NoDialtone, now);
  call_.next = call_.addresses.get();
  TryNextAddress(now);
}

void ModemLine::TryNextAddress(hayes::Millis now) {
  while (call_.next != nullptr) {
    const addrinfo& address = *call_.next;
    call_.next = call_.next->ai_next;
    const int started = StartConnect(address, call_.fd);
    if (started == 0) return CallUp(now);
    if (started == EINPROGRESS) {
      call_.connecting = true;
      return;
    }
    call_.error = started;
  }
  // Refused everywhere: nobody answers on that port, as a busy line.
  Failed(call_.error == ECONNREFUSED ? hayes::Result::Busy : hayes::Result::NoCarrier, now);
}

void ModemLine::FinishConnect(hayes::Millis now) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(call_.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  call_.connecting = false;
  if (error == 0) return CallUp(now);
  call_.error = error;
  call_.fd.Reset();
  TryNextAddress(now);
}

// An SSH or RLogin call is made on a thread of its own, the modem going
// on meanwhile.
void ModemLine::StartLoginDial(const DialTarget& target, hayes::Millis now) {
  LineConfig config = login_settings_;
  config.kind = target.ssh ? LineKind::Ssh : LineKind::Rlogin;
  config.host = target.host;
  config.port = target.port;
  if (!target.user.empty()) config.user = target.user;
  std::string why;
  LoginBridge bridge =
      target.ssh ? CallSshInBackground(config, why) : CallRloginInBackground(config, why);
  if (!bridge.fd.valid()) return Failed(hayes::Result::NoCarrier, now);
  NewCall();
  call_.login = std::move(bridge.pump);
  call_.fd = std::move(bridge.fd);
  call_.awaiting_login = true;
  call_.telnet = false;
  call_.peer = target.host + ":" + target.port;
}

void ModemLine::FinishLoginDial(hayes::Millis now) {
  std::uint8_t said = 0;
  const ssize_t count = ::read(call_.fd.get(), &said, 1);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
  call_.awaiting_login = false;
  if (count == 1 && said == kLoginCallUp) return CallUp(now);
  Failed(hayes::Result::NoCarrier, now);
}

void ModemLine::CallUp(hayes::Millis now) {
  call_.connecting = false;
  call_.up = true;
  call_.addresses.reset();
  call_.next = nullptr;
  last_failure_.clear();
  if (call_.telnet) {
    call_.codec = std::make_unique<TelnetCodec>(
        [this](std::span<const std::uint8_t> bytes) { QueueForFar(bytes); },
        login_settings_.terminal_type);
  }
  if (call_.unanswered) return;  // CONNECT once the far end speaks
  hayes::Output out;
  modem_.Connected(now, out);
  Apply(out, now);
}

void ModemLine::Answer(hayes::Millis now) {
  if (!ringing_.valid()) {  // the caller gave up as it was answered
    modem_.CallerGone();
    return;
  }
  NewCall();
  call_.fd = std::move(ringing_);
  call_.peer = ringing_peer_;
  dialled_.clear();
  CallUp(now);
}

// The call ends: a far end that was connected is told by the socket's
// close, and a program that has the line lent hears that it went.
void ModemLine::EndCall() {
  const bool was_up = call_.up;
  NewCall();
  if (was_up) to_computer_.Push(ToComputer::Kind::Closed, {});
  lines_ = 0;  // Closed dropped them all: the next Apply sets them again
}

void ModemLine::ReadFarEnd(hayes::Millis now) {
  std::uint8_t buffer[kReadChunk];
  const ssize_t count = ::read(call_.fd.get(), buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (count <= 0 && call_.unanswered) return Failed(hayes::Result::NoCarrier, now);
  if (count <= 0) {
    hayes::Output out;
    EndCall();
    modem_.CarrierLost(out);
    last_failure_ = "NO CARRIER";
    Apply(out, now);
    return;
  }
  const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(count));
  if (std::exchange(call_.unanswered, false)) {
    hayes::Output out;
    modem_.Connected(now, out);
    Apply(out, now);
  }
  std::vector<std::uint8_t> data;
  if (call_.codec) {
    call_.codec->Receive(bytes, data);
  } else {
    data.assign(bytes.begin(), bytes.end());
  }
  to_computer_.Push(ToComputer::Kind::Data, std::move(data));
}

void ModemLine::ToFar(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !call_.up) return;
  if (call_.codec) {
    call_.codec->Send(bytes);
  } else {
    QueueForFar(bytes);
  }
}

// Everything for the far end, the codec's replies too, waits within the
// send limit: past it a piece is lost whole (a telnet command is never cut),
// as a line with nobody listening loses it.
void ModemLine::QueueForFar(std::span<const std::uint8_t> bytes) {
  if (call_.outgoing.size() + bytes.size() > kSendLimit) return;
  call_.outgoing.insert(call_.outgoing.end(), bytes.begin(), bytes.end());
}

void ModemLine::WriteFarEnd() {
  if (!call_.up || call_.outgoing.empty()) return;
  const ssize_t written =
      ::send(call_.fd.get(), call_.outgoing.data(), call_.outgoing.size(), MSG_NOSIGNAL);
  if (written > 0) {
    call_.outgoing.erase(call_.outgoing.begin(), call_.outgoing.begin() + written);
  } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    call_.outgoing.clear();  // the far end failed: its reading side tells the rest
  }
}

void ModemLine::Accept(hayes::Millis now) {
  posix::UniqueFd caller(
      ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!caller.valid()) return;
  if (modem_.state() != hayes::State::Idle || ringing_.valid()) {
    // One line, one call: a second caller hears the busy signal.
    ::send(caller.get(), kBusyText.data(), kBusyText.size(), MSG_NOSIGNAL);
    return;
  }
  ringing_peer_ = PeerName(caller.get());
  ringing_ = std::move(caller);
  hayes::Output out;
  modem_.Incoming(now, out);
  Apply(out, now);
}

// The status line is drawn when the machine has news: a state that
// changed by itself (a dial, a ring, the directory read again) brings the
// modem lines as they are, which change nothing in the UART but wake it.
void ModemLine::Report() {
  std::string text = StateText();
  if (text == reported_) return;
  reported_ = text;
  state_->Set(std::move(text));
  to_computer_.Push(ToComputer::Kind::Lines, {}, lines_);
}

std::string ModemLine::StateText() const {
  std::string text;
  switch (modem_.state()) {
    case hayes::State::Idle:
      text = last_failure_.empty() ? "command mode" : last_failure_;
      if (!phonebook_.WarningsSaid().empty()) text += "; " + phonebook_.WarningsSaid();
      break;
    case hayes::State::Dialling:
      text = "dialling " + dialled_;
      break;
    case hayes::State::Ringing:
      text = "RING from " + ringing_peer_;
      break;
    case hayes::State::Online:
      text = "connected to " + call_.peer + " at " + std::to_string(modem_.dte_baud());
      break;
    case hayes::State::OnlineCommand:
      text = "command mode, call to " + call_.peer + " held";
      break;
  }
  return text;
}

// "2323", "ADDRESS:2323" or "[v6]:2323": loopback unless an address is named.
bool SplitListen(const std::string& text, std::string& host, std::string& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = std::string(kLoopback);
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  return !host.empty() && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos;
}

posix::UniqueFd Listen(const std::string& text, std::string& where, std::string& why) {
  std::string host, port;
  if (!SplitListen(text, host, port)) {
    why = "--listen=" + text + ": give PORT or ADDRESS:PORT";
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    why = "--listen=" + text + ": " + ::gai_strerror(status);
    return {};
  }
  const AddressList list(found);
  posix::UniqueFd fd(
      ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd.valid()) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set here, so that a call has them from its first byte on, as a call
    // dialled out has: urgent data inline, and keys sent one at a time.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (!fd.valid() || ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    why = "--listen=" + text + ": " + std::strerror(errno);
    return {};
  }
  where = (found->ai_family == AF_INET6 ? "[" + host + "]" : host) + ":" + port;
  return fd;
}

}  // namespace

std::unique_ptr<machine::Line> OpenModemLine(const LineConfig& config, std::string& why) {
  posix::UniqueFd listener;
  std::string where;
  if (!config.listen.empty()) {
    listener = Listen(config.listen, where, why);
    if (!listener.valid()) return nullptr;
  }
  return std::make_unique<ModemLine>(std::move(listener), where, config.dial, config);
}

bool DeviceIsAbsent(const std::string& why) {
  for (const int error : {ENOENT, ENXIO, ENODEV, EIO}) {
    if (why == std::strerror(error)) return true;
  }
  return false;
}

std::shared_ptr<const LineState> LineStateOf(const machine::Line& line) {
  const auto* modem = dynamic_cast<const ModemLine*>(&Untapped(line));
  return modem ? modem->state() : SshLineState(Untapped(line));
}

}  // namespace linux_side
