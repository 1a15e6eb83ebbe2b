// ZMODEM downloads that start by themselves: each line's received bytes
// pass a ZmodemWatch (lines/zmodem_watch.h); when the board's `sz` starts,
// the session lends the line to `rz` at its next poll point, in the
// download directory, and the program is paused until `rz` ends.
//
// Files: rz runs with fixed arguments in the download directory: binary,
// an existing file never overwritten (-E: the new one is name.0, name.1,
// ...), restricted (-R: a name with ".." or an absolute path ends the
// batch, a name with a directory is skipped). A download cut short is kept
// or removed as the user chose.
//
// Threads: Watch on any thread before the lines start; the rest on the
// CPU's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/lines/zmodem_watch.h"
#include "platform/linux/session/session.h"
#include "platform/linux/transfers/file_transfer.h"
#include "platform/machine/machine.h"

namespace linux_side {

struct DownloadSettings {
  std::string directory;  // empty: ~/Downloads/zq5term
  bool automatic = true;  // a board's ZMODEM send starts rz by itself
  bool keep_partial = true;
};

// The download directory: directory as given, or ~/Downloads/zq5term.
std::string DownloadDirectory(const std::string& directory, const char* home);
// Makes directory if it is missing (its last part for the user alone);
// false and the reason when it cannot be.
bool MakeDownloadDirectory(const std::string& directory, std::string& why);
// A name as rz reported it that is a file of the directory itself: no
// path, not "." nor "..", no control characters.
bool PlainFileName(const std::string& name);
// The line that stays over the PC screen after a download.
std::string DownloadSummary(const FileTransferResult& result, std::uint64_t bytes,
                            const std::string& partial_note);
// rz's arguments: binary, renaming rather than overwriting, restricted.
std::vector<std::string> RzArguments();

class Downloads {
 public:
  static constexpr const char* kRzProgram = "/usr/bin/rz";
  static constexpr char kMenuKey = 'a';  // automatic

  explicit Downloads(DownloadSettings settings);
  // The watch on port com's line, for the line's openers.
  std::shared_ptr<ZmodemWatch> Watch(int com);
  // Starts downloads through session on pc, and adds the menu's switch.
  void Attach(Session& session, machine::Machine& pc);
  void Detach();
  // Around the PC's own program runs (the library transfer): a header that
  // comes then is that program's.
  void PauseForProgram(bool paused);
  void SetAutomatic(bool on);
  bool automatic() const { return settings_.automatic; }
  const std::string& directory() const { return settings_.directory; }
  // The files received so far (their paths), whole or cut short.
  const std::vector<std::string>& received() const { return received_; }

 private:
  void StartDue();
  void Download(int com);
  void HandlePartial(const FileTransferResult& result, std::string& note);
  std::uint64_t BytesOf(const std::vector<std::string>& files) const;

  DownloadSettings settings_;
  std::array<std::shared_ptr<ZmodemWatch>, machine::kComPorts> watches_;
  std::atomic<bool> due_{false};
  Session* session_ = nullptr;
  machine::Machine* pc_ = nullptr;
  std::vector<std::string> received_;
};

}  // namespace linux_side
