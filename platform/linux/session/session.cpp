// The program's poll points on Linux: the kit calls Poll at every key check,
// pause and screen write, and this is where the CPU thread meets the world.
//
// Owns: the user's keys on their way in (the bytes not yet whole keys are
// the KeysIn's; the keys the full BIOS buffer could not take yet), and the frame timing and
// what the last frame showed. What is open over the screen is the
// OverlayStack's, the notice of a program that has the line the
// ProgramNotice's; both are drawn from here.
// Thread: the CPU's, for everything but Notify, the machine's wake hook,
// which any thread may call.
//
// Who wakes whom: a poll that may wait, with no key and no event since the
// last one, rests in poll() on the wake eventfd and standard input until the
// next frame, the Escape wait or the UART's next transmit is due. A line
// that the machine reads itself is in the same poll (its first bytes end
// the wait, unless the UART still runs bytes of its own), and is read when
// the wait ends; a line's reader thread wakes it through Notify (only the
// first event of a wait writes the eventfd), a signal handler writes the
// eventfd itself, and a key ends the poll directly. On waking, the
// machine's due events are run (each byte at its own time) and the keys
// read before the frame is drawn. Drawing is never more often than
// kFrameInterval; a program that stays busy is drawn a little late rather
// than never.
#include "platform/linux/session/session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/linux/terminal/keys.h"
#include "platform/linux/terminal/terminal.h"

namespace linux_side {
namespace {

// About sixty frames a second: faster than anyone reads, slow enough that
// a stream at full speed costs little drawing.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
constexpr int kFrameIntervalMs = 17;  // rounded up, as wait timeouts are
// A program that stays busy past a frame's time is drawn this much later,
// busy or not.
constexpr auto kBusyDrawDelay = std::chrono::milliseconds(4);
constexpr int kWaitForever = -1;
constexpr std::uint8_t kEscapeCode = 0x1B;
constexpr std::uint8_t kCtrlXCode = 0x18;
constexpr int kCtrlXToCancel = 5;
// The caller's records in the command menu.
constexpr char kCaptureCommand = 'l';     // a log, as other terminals call it
constexpr char kScrollbackCommand = 'b';  // scroll back
constexpr char kSendEscapeCommand = 'e';
constexpr char kQuitCommand = 'q';
// How often a run with a quiet limit looks whether the far end has spoken.
constexpr auto kQuietCheckInterval = std::chrono::milliseconds(100);

bool SameScreen(const ScreenSnapshot& a, const ScreenSnapshot& b) {
  return a.columns == b.columns && a.rows == b.rows && a.cursor.row == b.cursor.row &&
         a.cursor.column == b.cursor.column && a.bright_backgrounds == b.bright_backgrounds &&
         a.cells == b.cells;
}

int CeilMs(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

}  // namespace

Session::Session(machine::Machine& pc, int keys_fd, Display* display, const posix::WakeEvent& wake,
                 const PortWatch* ports)
    : pc_(pc), keys_in_(keys_fd), display_(display), wake_(wake), ports_(ports) {}

void Session::Poll(bool may_wait) {
  // The machine's look at the clock: a stream polls several times a byte,
  // and the keys, the frames and the waits are timed in milliseconds.
  const Clock::time_point now = pc_.PollTime();
  if (poll_due_ && poll_due_->load(std::memory_order_acquire)) poll_action_();
  if (script_step_) script_due_ = script_step_(now);
  TakeKeys(now);
  if (!may_wait) {
    DrawIfDue(now);
    return;
  }
  // A program that is still taking what came (events since the last poll)
  // is drawn when it has taken it all, so that a frame shows everything
  // that had arrived; only a program that stays busy is drawn meanwhile.
  // A key this poll put in the BIOS buffer (a script's) is there to take.
  if (pc_.EventCount() != last_events_ || KeysToPush() || pc_.keyboard().Count() != 0) {
    DrawIfDue(now, kBusyDrawDelay);
    last_events_ = pc_.EventCount();
    return;
  }
  DrawIfDue(now);
  // A wait that ends at the next frame anyway is not cut short by the
  // machine's events: what arrives meanwhile is run when the wait ends,
  // each byte at its time, and taken before that frame is drawn, so the
  // screen shows it no later. Keys and signals still end it at once.
  // Otherwise the first event ends the wait.
  const int timeout_ms = WaitTimeoutMs(now);
  const bool long_wait = timeout_ms == kWaitForever || timeout_ms > kFrameIntervalMs;
  // Said before the count is read: an event after the read finds the flag
  // and writes the wake-up, so the wait ends at once instead of missing it.
  waiting_.store(long_wait);
  // Only the polls that may wait move the mark. A poll from a pause (a
  // bell) must not: the bytes that arrived during the pause are still in
  // the ring, and the key check after it would take them for old news.
  if (pc_.EventCount() == last_events_ && !KeysToPush()) {
    // A line the machine reads ends the wait with its first bytes, but not
    // while the UART still has bytes of its to run: a stream is read once
    // a frame, what came meanwhile read as the wait ends and run each byte
    // at its time, before that frame.
    Wait(timeout_ms, long_wait || !pc_.ReceivePending());
    waiting_.store(false);
    pc_.RunDue();
    TakeKeys(Clock::now());
  }
  waiting_.store(false);
  last_events_ = pc_.EventCount();
}

void Session::UseCommandKey(std::uint8_t key) {
  overlays_.UseCommandKey(key, [this] { keys_.push_back(overlays_.command_key_word()); });
}

void Session::AddKeysCommand() {
  menu().Add(
      'k', "Keys for the board",
      [this] { keys_mode_ = keys_mode_ == KeysMode::Pc ? KeysMode::Ansi : KeysMode::Pc; },
      [this] { return std::string(KeysModeName(keys_mode_)); });
  menu().Add(kSendEscapeCommand, "Send Esc to the board", [this] {
    keys_.push_back({kEscapeCode, machine::scan::kStuffed});
  });
}

void Session::AddQuitCommand() {
  menu().Add(kQuitCommand, "Quit ZQ5-Term", [this] { QuitAsTypedEscape(); });
}

void Session::Notify() {
  // Only the first event of a wait writes the wake-up: the rest of a run of
  // bytes costs no system call.
  if (waiting_.exchange(false)) wake_.Wake();
}

void Session::TakeKeys(Clock::time_point now) {
  if (terminal::TakeResize() && display_) {
    display_->Resize();
    drawn_changes_ = ~std::uint64_t{0};
  }
  keys_in_.Read(now);
  if (keys_in_.pending()) DecodeInput(now, true);
  CloseOverlaysAtTheEndOfTheKeys();
  PushKeys();
  HangUpOnceQuiet(now);
}

// Nobody is left to close what is open over the screen once the keys have
// ended (a script's input ran out): the keys waiting behind it go on.
void Session::CloseOverlaysAtTheEndOfTheKeys() {
  if (keys_in_.open() || keys_in_.pending()) return;
  overlays_.CloseAll();
}

// The end of the keys (a script's input ran out, the terminal hung up)
// ends the run as the user's Escape does, once the keys typed before it
// were taken and the board's answer to the last of them has come in. A
// program that leaves that Escape unread as long again gets Ctrl-Break,
// so nothing is left running.
void Session::HangUpOnceQuiet(Clock::time_point now) {
  const bool played = played_ && played_();
  if ((keys_in_.open() || script_step_) && !played) return;
  if (hung_up_) {
    BreakIfTheEscapeIsLeft(now);
    return;
  }
  const std::uint64_t events = pc_.EventCount();
  const bool busy = keys_in_.pending() || !keys_.empty() || pc_.keyboard().Count() != 0 ||
                    pc_.ReceivePending() || pc_.NextTransmitDue().has_value();
  if (busy || events != quiet_events_) {
    quiet_events_ = events;
    quiet_since_ = now;
    return;
  }
  if (now - quiet_since_ < kQuietBeforeHangUp) return;
  hung_up_ = true;
  hung_up_at_ = Clock::now();  // not the poll's reading, which may be a little old
  // Reached at the top of a poll, the wait that follows must not sleep on
  // the key it leaves behind.
  wake_.Wake();
  // A played file's picture, before the program's goodbye is written under it.
  if (played) played_screen_ = TakeSnapshot(pc_.video(), VideoSegment());
  QuitAsTypedEscape();  // as the user quits
}

void Session::BreakIfTheEscapeIsLeft(Clock::time_point now) {
  if (broke_ || now - hung_up_at_ < kQuietBeforeHangUp) return;
  if (keys_.empty() && pc_.keyboard().Count() == 0) return;
  broke_ = true;
  dos::RequestBreak();
}

void Session::DecodeInput(Clock::time_point now, bool route) {
  const KeyDecode decoded = keys_in_.Decode(now);
  for (std::size_t i = 0; i < decoded.keys.size(); ++i) {
    const machine::KeyWord key = decoded.keys[i];
    if (route) {
      Route(key, decoded.modifiers[i]);
    } else if (key == machine::KeyWord{kEscapeCode, machine::scan::kEscape}) {
      keys_.push_back(key);  // a program's run: Escape stops it in either keys mode
    } else {
      Queue(key, decoded.modifiers[i]);
    }
  }
}

void Session::Queue(machine::KeyWord key, std::uint8_t modifiers) {
  for (const machine::KeyWord pc_key : KeysFor(key, keys_mode_, modifiers, backspace_))
    keys_.push_back(pc_key);
}

// A key goes to what is open over the screen, if anything is; the command
// key opens the menu; every other key is the PC's.
void Session::Route(machine::KeyWord key, std::uint8_t modifiers) {
  notice_.KeyTyped();
  if (overlays_.TakeKey(key)) return;
  if (overlays_.IsCommandKey(key)) {
    overlays_.ShowMenu();
    return;
  }
  Queue(key, modifiers);
}

// The BIOS buffer holds 15 keys; a paste waits here for room rather than
// being cut short. While something is open over the screen the keys wait:
// they were typed before it opened, and the program is not to run ahead.
void Session::PushKeys() {
  if (!KeysToPush()) return;
  while (!keys_.empty() && pc_.keyboard().Push(keys_.front())) keys_.pop_front();
}

void Session::RunScript(PollStep step) { script_step_ = std::move(step); }

// As typed at a terminal, but an Escape is the board's: the script's own
// end is zq5.exit, not a key that quits under it.
void Session::TypeKeys(std::string_view bytes) {
  const std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
  const KeyDecode decoded = DecodeKeys(input, true);
  for (std::size_t i = 0; i < decoded.keys.size(); ++i) {
    machine::KeyWord key = decoded.keys[i];
    if (key.code == kEscapeCode && key.scan == machine::scan::kEscape)
      key.scan = machine::scan::kStuffed;
    Queue(key, decoded.modifiers[i]);
  }
}

void Session::QuitAsTypedEscape() { keys_.push_back({kEscapeCode, machine::scan::kEscape}); }

void Session::UseRecords(Records* records) {
  records_ = records;
  if (!records_) return;
  menu().Add(
      kCaptureCommand, "Capture the board's bytes", [this] { ToggleCapture(); },
      [this] { return records_->CaptureState(); });
  menu().Add(kScrollbackCommand, "Scrollback", [this] { ShowScrollback(); });
}

std::string Session::ToggleCapture() {
  if (!records_) return "no capture in this session";
  return records_->ToggleCapture();
}

bool Session::ShowScrollback() {
  if (!display_ || !records_) return false;
  Show(std::make_shared<ScrollbackOverlay>(records_->scrollback(), *records_->tap(),
                                           [this] { return Snapshot(); }));
  return true;
}

// A typed Escape (scan code 1; the cursor report's is stuffed, scan code
// 0) is taken out with the keys behind it left waiting.
bool Session::TakeTypedEscape() {
  const auto escape = std::find_if(keys_.begin(), keys_.end(), [](const machine::KeyWord& key) {
    return key.code == kEscapeCode && key.scan == machine::scan::kEscape;
  });
  if (escape == keys_.end()) return false;
  keys_.erase(escape);
  return true;
}

// Ctrl-X five times in a row, as a ZMODEM peer takes five CANs; the keys
// are the transfer's, not the PC's.
bool Session::TakeCtrlXCancel() {
  for (auto key = keys_.begin(); key != keys_.end();) {
    if (key->code != kCtrlXCode) {
      ctrl_x_run_ = 0;
      ++key;
      continue;
    }
    key = keys_.erase(key);
    if (++ctrl_x_run_ >= kCtrlXToCancel) return true;
  }
  return false;
}

// Taken out of the keys wherever it is, the keys behind it left waiting.
bool Session::TakeCommandKey() {
  const auto found = std::find(keys_.begin(), keys_.end(), overlays_.command_key_word());
  if (overlays_.command_key() == 0 || found == keys_.end()) return false;
  keys_.erase(found);
  return true;
}

dos::RunWatch Session::WhileProgramRuns(int ended_fd, bool ctrl_x_cancels) {
  menu_after_run_ = false;
  const dos::RunWatch how = WatchRun(ended_fd, ctrl_x_cancels);
  if (std::exchange(menu_after_run_, false)) overlays_.ShowMenu();
  return how;
}

dos::RunWatch Session::WatchRun(int ended_fd, bool ctrl_x_cancels) {
  const int com = pc_.ComInUse();
  ctrl_x_run_ = 0;
  std::optional<Clock::time_point> quiet_until;
  if (com != 0 && pc_.LastLendingSilent(com)) quiet_until = Clock::now() + kQuietLimit;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (terminal::TakeResize() && display_) display_->Resize();
    keys_in_.LookNow();
    keys_in_.Read(now);
    DecodeInput(now);
    while (TakeCommandKey()) menu_after_run_ = true;
    if (TakeTypedEscape()) return dos::RunWatch::kStop;
    if (ctrl_x_cancels && TakeCtrlXCancel()) return dos::RunWatch::kStop;
    PushKeys();
    // The end of the keys does not stop the run (its waits are bounded):
    // it is a hang-up once the run is over and the line quiet.
    if (dos::BreakPending()) return dos::RunWatch::kStop;
    if (quiet_until && pc_.LendingHeard(com)) quiet_until.reset();
    if (quiet_until && now >= *quiet_until) return dos::RunWatch::kStop;
    DrawIfDue(now);
    pollfd waits[4] = {{ended_fd, POLLIN, 0},
                       {wake_.PollFd(), POLLIN, 0},
                       {keys_in_.PollFd(), POLLIN, 0},
                       {notice_.messages() ? notice_.messages()->PollFd() : -1, POLLIN, 0}};
    if (::poll(waits, 4, RunWaitTimeoutMs(now, quiet_until)) < 0 && errno != EINTR) {
      return dos::RunWatch::kEnded;  // nothing to watch with: the program's end is waited for
    }
    if (waits[0].revents != 0) return dos::RunWatch::kEnded;
    if (waits[1].revents != 0) wake_.Drain();
    if (waits[3].revents != 0) notice_.ReadMessages();
  }
}

void Session::BeginProgramRun(ProgramMessages& messages, std::string_view title) {
  notice_.Begin(messages, title);
}

void Session::RunAtPollPoint(const std::atomic<bool>* due, std::function<void()> action) {
  poll_due_ = due;
  poll_action_ = std::move(action);
}

void Session::EndProgramRun(std::string_view last_words) {
  notice_.End(last_words, pc_.video().ChangeCount());
}

// Until the next thing to look at: a lone Escape's wait, the quiet limit,
// and the next check whether the far end has spoken.
int Session::RunWaitTimeoutMs(Clock::time_point now,
                              std::optional<Clock::time_point> quiet_until) const {
  int timeout = kWaitForever;
  auto shorten = [&](Clock::duration left) {
    const int ms = CeilMs(left);
    timeout = timeout == kWaitForever ? ms : std::min(timeout, ms);
  };
  if (keys_in_.pending()) shorten(keys_in_.EscapeWaitEnd() - now);
  if (quiet_until) shorten(std::min<Clock::duration>(*quiet_until - now, kQuietCheckInterval));
  if (display_ && !notice_.drawn()) shorten(next_frame_ - now);
  return timeout;
}

void Session::DrawIfDue(Clock::time_point now, Clock::duration late) {
  if (!display_ || now < next_frame_ + late) return;
  notice_.DropOnceTheScreenChanges(pc_.video().ChangeCount());
  // Video memory is compared only when the kit marked a change or anything
  // at all happened (a picture is written straight into memory).
  // The status line changes on its own too: a speed set, a carrier lost.
  const std::uint64_t changes = pc_.video().ChangeCount();
  const std::uint64_t events = pc_.EventCount();
  PortStatus status = Status();
  const bool only_events =
      changes == drawn_changes_ && status == drawn_status_ && notice_.drawn() && overlays_.drawn();
  if (only_events && events == drawn_events_) return;
  notice_.MarkDrawn();
  overlays_.MarkDrawn();
  drawn_changes_ = changes;
  drawn_events_ = events;
  const int columns = display_->terminal_columns();
  if (status != drawn_status_ || columns != status_columns_) {
    status_text_ = StatusText(status, columns);
    status_columns_ = columns;
  }
  drawn_status_ = std::move(status);
  std::swap(frame_, previous_frame_);
  TakeSnapshot(pc_.video(), VideoSegment(), frame_);
  // Events that left the screen as it was (a key sent to the board, a byte
  // not yet taken) draw nothing, and start no frame's interval: the
  // board's answer to a key is drawn the moment it comes, not a frame
  // after the key.
  if (only_events && SameScreen(frame_, previous_frame_)) return;
  display_->Draw(WithOverlays(frame_), status_text_, notice_.Shown());
  next_frame_ = now + kFrameInterval;
}

// The screen as the user sees it: the PC's, with what is open painted over
// a copy of it, so that closing it shows the PC's cells again.
const ScreenSnapshot& Session::WithOverlays(const ScreenSnapshot& screen) {
  if (!overlays_.Open()) return screen;
  // In the part a small terminal shows: a menu or a prompt that the
  // terminal could not show would leave the user typing blind.
  const ScreenView view =
      display_ ? display_->ViewOf(screen) : ScreenView{0, 0, screen.rows, screen.columns};
  return overlays_.PaintOver(screen, view);
}

void Session::DrawNow() {
  if (!display_) return;
  const ScreenSnapshot screen = Snapshot();
  display_->Draw(WithOverlays(screen), StatusText(Status(), display_->terminal_columns()),
                 notice_.Shown());
  notice_.MarkDrawn();
  overlays_.MarkDrawn();
}

PortStatus Session::Status() const {
  PortStatus status = ports_ ? ports_->Status(pc_) : PortStatus{};
  status.capturing = records_ && records_->capturing();
  status.playing = credit_;
  return status;
}

std::string Session::StatusText(const PortStatus& status, int columns) const {
  return StatusLineText(
      status, columns,
      overlays_.command_key() != 0 ? CommandKeyName(overlays_.command_key()) : std::string());
}

std::uint16_t Session::VideoSegment() const {
  return crt::VideoSegment != 0 ? crt::VideoSegment : pc_.video().PageSegment();
}

ScreenSnapshot Session::Snapshot() const {
  return played_screen_ ? *played_screen_ : TakeSnapshot(pc_.video(), VideoSegment());
}

int Session::WaitTimeoutMs(Clock::time_point now) const {
  int timeout = kWaitForever;
  auto shorten = [&](Clock::duration left) {
    const int ms = CeilMs(left);
    timeout = timeout == kWaitForever ? ms : std::min(timeout, ms);
  };
  if (keys_in_.pending()) shorten(keys_in_.EscapeWaitEnd() - now);
  if (((!keys_in_.open() && !script_step_) || (played_ && played_())) && !hung_up_)
    shorten(quiet_since_ + kQuietBeforeHangUp - now);
  if (hung_up_ && !broke_) shorten(hung_up_at_ + kQuietBeforeHangUp - now);
  if (script_due_) shorten(*script_due_ - now);
  const bool frame_pending = display_ && (pc_.video().ChangeCount() != drawn_changes_ ||
                                          pc_.EventCount() != drawn_events_ || !overlays_.drawn());
  if (frame_pending) {
    shorten(next_frame_ - now);
  } else if (pc_.ReceivePending()) {
    // A busy line brings more by itself: the wait ends at the next frame,
    // which runs what fell due and draws it.
    shorten(next_frame_ > now ? next_frame_ - now : kFrameInterval);
  }
  // A byte that the UART finishes sending goes to the line at its time.
  if (const std::optional<machine::Micros> due = pc_.NextTransmitDue()) {
    shorten(std::chrono::microseconds(std::max<machine::Micros>(*due - pc_.Now(), 0)));
  }
  return timeout;
}

void Session::Wait(int timeout_ms, bool watch_lines) {
  const int lines = pc_.LinesReadyFd();
  pollfd waits[3] = {{wake_.PollFd(), POLLIN, 0},
                     {keys_in_.PollFd(), POLLIN, 0},
                     {watch_lines ? lines : -1, POLLIN, 0}};
  const int ready = ::poll(waits, 3, timeout_ms);
  if (lines >= 0) pc_.ReadLines();  // whether or not they ended the wait
  if (ready < 0) return;
  // A wake-up written after the wait ended stays set and ends the next
  // wait early, once; that costs a loop, never a missed event.
  if (waits[0].revents != 0) wake_.Drain();
  // The wait has looked at the keys, at its end too.
  keys_in_.SawReadable(waits[1].revents != 0);
}

}  // namespace linux_side
