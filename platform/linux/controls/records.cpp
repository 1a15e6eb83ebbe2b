#include "platform/linux/controls/records.h"

#include <filesystem>

namespace linux_side {

Records::Records(int scrollback_rows) : scrollback_(scrollback_rows) {}

bool Records::StartCapture(const std::string& path, std::string& why) {
  if (!tap_->Open(path, why)) return false;
  capture_path_ = path;
  return true;
}

bool Records::StartTextLog(const std::string& path, std::string& why) {
  return text_log_.Open(path, why);
}

std::string Records::ToggleCapture() {
  if (tap_->capturing()) {
    const std::string path = tap_->path();
    tap_->Close();
    return "capture off (" + path + ")";
  }
  // The process keeps the directory it was started in: the default name
  // lands where the user was.
  const std::string path = capture_path_.empty()
                               ? std::filesystem::absolute(kDefaultCaptureName).string()
                               : capture_path_;
  std::string why;
  if (!tap_->Open(path, why)) {
    toggle_failure_ = path + ": " + why;
    return "capture: " + toggle_failure_;
  }
  toggle_failure_.clear();
  return "capture on: " + path;
}

std::string Records::CaptureState() const {
  if (tap_->capturing()) return "on, " + tap_->path();
  return toggle_failure_.empty() ? "off" : "off (" + toggle_failure_ + ")";
}

void Records::Keep(const crt::LostRows& lost) {
  scrollback_.Keep(lost);
  text_log_.Keep(lost);
}

void Records::EndTextLog(const ScreenSnapshot& last) {
  static_assert(sizeof(Cell) == machine::video::kCellBytes);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(last.cells.data());
  text_log_.Keep({crt::RowsLostBy::kClear,
                  last.columns,
                  last.rows,
                  {bytes, last.cells.size() * sizeof(Cell)}});
}

std::vector<std::string> Records::TakeFailures() {
  std::vector<std::string> failures;
  for (std::string why : {tap_->TakeFailure(), text_log_.TakeFailure()}) {
    if (!why.empty()) failures.push_back(std::move(why));
  }
  return failures;
}

}  // namespace linux_side
