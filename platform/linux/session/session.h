// The program's poll points on Linux: the user's keys into the BIOS
// keyboard buffer, the screen drawn when a frame is due, and a wait for the
// next event when the program has nothing to do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/linux/controls/command_menu.h"
#include "platform/linux/controls/overlay_stack.h"
#include "platform/linux/controls/records.h"
#include "platform/linux/controls/scrollback_viewer.h"
#include "platform/linux/session/keys_in.h"
#include "platform/linux/session/program_messages.h"
#include "platform/linux/session/program_notice.h"
#include "platform/linux/terminal/ansi_keys.h"
#include "platform/linux/terminal/display.h"
#include "platform/linux/terminal/status_line.h"
#include "platform/machine/machine.h"
#include "platform/posix/fd.h"

namespace linux_side {

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  // keys_fd: where the user's keys come from (standard input). display:
  // none in headless mode. wake: written by the machine's wake hook and by
  // the signal handlers. ports: the port that the status line is about
  // (none: no status line).
  Session(machine::Machine& pc, int keys_fd, Display* display, const posix::WakeEvent& wake,
          const PortWatch* ports = nullptr);

  // The kit's poll hook.
  void Poll(bool may_wait);
  // The key that opens the command menu instead of going to the PC (0:
  // none), and the menu itself, for the controls to add their commands to.
  // The key pressed again in the menu goes to the board.
  void UseCommandKey(std::uint8_t key);
  // How the cursor, editing and function keys go to the PC: as a PC's
  // keys, or as the ANSI sequences that a board on a Unix host wants.
  void UseKeysMode(KeysMode mode) { keys_mode_ = mode; }
  KeysMode keys_mode() const { return keys_mode_; }
  // What the Backspace key sends (by default as the keys mode has it).
  void UseBackspace(BackspaceKey backspace) { backspace_ = backspace; }
  // The menu's command that switches between the two (k), and the one that
  // sends the board one Escape (e), which the PC's keys keep for quitting.
  void AddKeysCommand();
  // The menu's quit (q): the run ends as the program's own Escape ends it.
  void AddQuitCommand();
  CommandMenu& menu() { return overlays_.menu(); }
  // Opens overlay over the PC screen (a command's viewer): it takes the
  // user's keys until it says it is done. Overlays close in the order
  // they opened; whichever is open, the program gets no keys meanwhile.
  void Show(std::shared_ptr<Overlay> overlay) { overlays_.Show(std::move(overlay)); }
  bool OverlayOpen() const { return overlays_.Open(); }
  // The machine's wake hook (any thread): ends the wait for events if the
  // program thread is in it or about to be, and costs nothing otherwise.
  void Notify();
  // Draws what video memory holds now, due or not (the end of the run).
  void DrawNow();
  // A copy of the screen as the program left it (after a file played, as
  // the file left it: see EndOncePlayed).
  ScreenSnapshot Snapshot() const;
  // The exec hooks' watch while a program that the PC runs has the line:
  // Escape (used up by it) or Ctrl-Break stops the program, other keys wait
  // in the BIOS buffer for after the run. A run that follows one that heard
  // nothing from the far end is stopped after kQuietLimit unless the far
  // end says something: a sender that is there answers at once.
  // With ctrl_x_cancels, Ctrl-X typed five times in a row stops it too (a
  // file transfer's cancel), and those keys are not kept for the PC. The
  // command key is the caller's, never the PC's: the menu opens once the
  // run is over.
  dos::RunWatch WhileProgramRuns(int ended_fd, bool ctrl_x_cancels = false);
  // Around such a run with the display kept: what the program writes to
  // messages shows as a notice over the PC screen (from the start, so that
  // the wait for the far end is not blank), and its last words stay there
  // until the screen changes (a file transfer's until the next key). Its
  // whole lines go to standard error too.
  // title: the notice's title (the library transfer's when empty; a file
  // transfer's names its file above its progress);
  // last_words: what stays instead of the program's own last line.
  void BeginProgramRun(ProgramMessages& messages, std::string_view title = {});
  void EndProgramRun(std::string_view last_words = {});
  // Calls action at the next poll point once *due is set (any thread sets
  // it, then wakes the machine): a Linux side's own run that takes the line
  // (a download that the board started) begins on the CPU's thread.
  void RunAtPollPoint(const std::atomic<bool>* due, std::function<void()> action);
  static constexpr std::chrono::seconds kQuietLimit{5};
  // Once played() says that a line's far end has nothing more to send (a
  // file: line played to its end), the run ends as a typed Escape ends it,
  // when the line has been quiet kQuietBeforeHangUp: an art viewer's end,
  // whose last screen is the one the file left.
  void EndOncePlayed(std::function<bool()> played) { played_ = std::move(played); }
  // The title, author and group of the piece a file: line plays, for the
  // status line (or the terminal's title); "" for none.
  void ShowCredit(std::string credit) { credit_ = std::move(credit); }
  // The end of the keys (a script's input ran out) ends the run as the
  // Escape key does once every key before it was taken and the line has
  // been quiet this long: what the board answers to the last keys is on
  // the screen first.
  static constexpr std::chrono::seconds kQuietBeforeHangUp{1};

  // A script's part in the session: step runs at every poll point and
  // says by when it wants the next one at the latest, which bounds the
  // wait; the keys it types go to the PC as the caller's do, its Escape
  // to the board (a script ends the run with QuitAsTypedEscape); and the
  // end of the caller's keys is no hang-up, the script ending the run.
  using PollStep = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;
  void RunScript(PollStep step);
  void TypeKeys(std::string_view bytes);
  void QuitAsTypedEscape();
  // Every key typed so far has been taken by the program.
  bool KeysTaken() const { return keys_.empty() && pc_.keyboard().Count() == 0; }

  // The caller's records (capture, text log, scrollback), and their
  // commands in the menu (after UseCommandKey, which makes the menu).
  void UseRecords(Records* records);
  // The caller's capture on/off; what happened, in a few words.
  std::string ToggleCapture();
  // Opens the scrollback viewer over the PC screen; the keys go to it until
  // Escape. False where there is nothing to show it on (headless).
  bool ShowScrollback();

 private:
  void TakeKeys(Clock::time_point now);
  // route: the command key and the keys that follow it go to the menu.
  void DecodeInput(Clock::time_point now, bool route = false);
  void Route(machine::KeyWord key, std::uint8_t modifiers);
  // For the PC, in the keys mode; typed with modifiers (keys.h).
  void Queue(machine::KeyWord key, std::uint8_t modifiers);
  void CloseOverlaysAtTheEndOfTheKeys();
  const ScreenSnapshot& WithOverlays(const ScreenSnapshot& screen);
  void PushKeys();
  // Keys wait for the BIOS buffer, and nothing open over the screen holds them.
  bool KeysToPush() const { return !keys_.empty() && !overlays_.Open(); }
  void HangUpOnceQuiet(Clock::time_point now);
  void BreakIfTheEscapeIsLeft(Clock::time_point now);
  bool TakeTypedEscape();
  int RunWaitTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> quiet_until) const;
  // Draws if a frame is due, or has been for late.
  void DrawIfDue(Clock::time_point now, Clock::duration late = {});
  std::uint16_t VideoSegment() const;  // the page the screen shows
  // watch_lines: the lines the machine reads end the wait too.
  void Wait(int timeout_ms, bool watch_lines);
  int WaitTimeoutMs(Clock::time_point now) const;
  PortStatus Status() const;
  std::string StatusText(const PortStatus& status, int columns) const;
  bool TakeCtrlXCancel();
  bool TakeCommandKey();
  dos::RunWatch WatchRun(int ended_fd, bool ctrl_x_cancels);

  machine::Machine& pc_;
  KeysIn keys_in_;  // the user's bytes not yet whole keys
  Display* display_;
  const posix::WakeEvent& wake_;
  const PortWatch* ports_;
  std::atomic<bool> waiting_{false};  // the program thread may be in Wait
  bool hung_up_ = false;              // the end of the keys was turned into the Escape key
  Clock::time_point hung_up_at_{};
  bool broke_ = false;            // and that Escape, left unread, into Ctrl-Break
  std::function<bool()> played_;  // see EndOncePlayed
  std::optional<ScreenSnapshot> played_screen_;
  // Since when, after the end of the keys, nothing has happened: no key
  // left to take, no byte sent or received, no event (counted at
  // quiet_events_).
  Clock::time_point quiet_since_{};
  std::uint64_t quiet_events_ = ~std::uint64_t{0};
  std::deque<machine::KeyWord> keys_;  // keys the full BIOS buffer could not take yet
  std::uint64_t last_events_ = 0;
  std::uint64_t drawn_changes_ = ~std::uint64_t{0};
  std::uint64_t drawn_events_ = ~std::uint64_t{0};
  PortStatus drawn_status_;
  // The last frame's snapshot and the one before it (their memory kept
  // for the next), and the status line's text, made again only when the
  // status or width changes.
  ScreenSnapshot frame_;
  ScreenSnapshot previous_frame_;
  std::string status_text_;
  int status_columns_ = -1;
  Clock::time_point next_frame_{};
  ProgramNotice notice_;                         // over the screen while a program has the line
  int ctrl_x_run_ = 0;                           // Ctrl-X typed in a row during the run
  bool menu_after_run_ = false;                  // the command key was typed during the run
  const std::atomic<bool>* poll_due_ = nullptr;  // see RunAtPollPoint
  std::function<void()> poll_action_;
  std::string credit_;  // see ShowCredit
  // The command key, its menu, and what is open over the screen.
  OverlayStack overlays_;
  KeysMode keys_mode_ = KeysMode::Pc;
  BackspaceKey backspace_ = BackspaceKey::ByKeysMode;
  Records* records_ = nullptr;
  PollStep script_step_;  // see RunScript
  std::optional<Clock::time_point> script_due_;
};

}  // namespace linux_side
