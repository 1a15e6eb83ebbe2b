// ZMODEM downloads that start by themselves: each line's received bytes
// pass a ZmodemWatch (lines/zmodem_watch.h); when the board's `sz` starts,
// the session lends the line to `rz` at its next poll point, in the
// download directory, and the program is paused until `rz` ends.
//
// Files: rz runs with fixed arguments in a private directory inside the
// download directory (received_files.h), from which each file is moved out
// under a safe name: binary, an existing file never overwritten (the new
// one is name.0, name.1, ...), restricted (-R: a name with ".." or an
// absolute path ends the batch, a name with a directory is skipped). A
// download cut short is kept or removed as the user chose.
//
// Threads: Watch on any thread before the lines start; the rest on the
// CPU's.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/lines/zmodem_watch.h"
#include "platform/linux/session/session.h"
#include "platform/linux/transfers/file_transfer.h"
#include "platform/linux/transfers/received_files.h"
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
// The line that stays over the PC screen after a download: files of bytes
// on disk.
std::string DownloadSummary(const FileTransferResult& result, std::size_t files,
                            std::uint64_t bytes, const std::string& partial_note);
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
  // Tells port_watch (the status line) while a port's are off for its call.
  void Attach(Session& session, machine::Machine& pc, Ports& ports, PortWatch& port_watch);
  void Detach();
  // As the caller chose (the menu's a): on or off, and no port's stopped
  // for its call any more.
  void SetAutomatic(bool on);
  // On, and on for every port's call.
  bool automatic() const;
  // Port com's were stopped for the call by cancels within the storm window.
  bool StoppedForCall(int com) const;
  const std::string& directory() const { return settings_.directory; }
  // The files received so far (their paths), whole or cut short.
  const std::vector<std::string>& received() const { return received_; }

 private:
  void StartDue();
  void Download(int com);
  bool CancelledTooOften(int com, std::chrono::steady_clock::time_point now);
  std::string HandlePartial(const FileTransferResult& result, std::vector<ReceivedFile>& files,
                            std::string& partial);

  DownloadSettings settings_;
  using Clock = std::chrono::steady_clock;
  // Cancels of a port's downloads within this window that stop them for
  // the call.
  static constexpr auto kStormWindow = std::chrono::minutes(1);
  static constexpr std::size_t kCancelsToStop = 2;

  std::array<std::shared_ptr<ZmodemWatch>, machine::kComPorts> watches_;
  std::array<std::deque<Clock::time_point>, machine::kComPorts> cancels_;  // within the window
  std::atomic<bool> due_{false};
  Session* session_ = nullptr;
  machine::Machine* pc_ = nullptr;
  std::vector<std::string> received_;
  Ports* ports_ = nullptr;
  PortWatch* port_watch_ = nullptr;
};

}  // namespace linux_side
