// What the session keeps for the caller of what the board sent: the
// capture of its bytes as they came (the lines' tap, written to the file of
// --capture or, when the caller turns it on without one, to
// zq5-capture.ans in the working directory), and what left the PC screen:
// the scrollback and the text log of --capture-text, both fed by the kit's
// lost-rows hook. Used from the program's thread; the tap itself is fed on
// the lines' threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/crt/crt.h"
#include "platform/linux/controls/scrollback.h"
#include "platform/linux/lines/capture_tap.h"

namespace linux_side {

class Records {
 public:
  static constexpr const char* kDefaultCaptureName = "zq5-capture.ans";

  explicit Records(int scrollback_rows = Scrollback::kDefaultRows);

  // Starts the capture at once (--capture); false and the reason if the
  // file cannot be opened. The caller's toggle uses the same file after.
  bool StartCapture(const std::string& path, std::string& why);
  // Starts the text log (--capture-text).
  bool StartTextLog(const std::string& path, std::string& why);
  // The caller's capture on/off; what happened, in a few words.
  std::string ToggleCapture();
  bool capturing() const { return tap_->capturing(); }
  // For the menu: "on, FILE", "off", or why the last toggle failed.
  std::string CaptureState() const;

  // The kit's lost-rows hook.
  void Keep(const crt::LostRows& lost);
  // The screen as the run ends, which nothing cleared: its rows end the
  // text log, down to the last that shows anything.
  void EndTextLog(const ScreenSnapshot& last);

  const std::shared_ptr<ReceiveTap>& tap() const { return tap_; }
  const Scrollback& scrollback() const { return scrollback_; }
  // Why a capture or the text log stopped by itself, for after the run.
  std::vector<std::string> TakeFailures();

 private:
  std::shared_ptr<ReceiveTap> tap_ = std::make_shared<ReceiveTap>();
  std::string capture_path_;  // empty: the default name, made absolute at the toggle
  std::string toggle_failure_;
  TextLog text_log_;
  Scrollback scrollback_;
};

}  // namespace linux_side
