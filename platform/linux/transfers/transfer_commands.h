// The caller's own file transfers from the command menu: uploads (the
// files asked for on a prompt line, then the protocol), and YMODEM and
// XMODEM downloads, each run as an lrzsz program on the lent line. This
// part decides what to run and with which words; running it is the
// runner's (RunTransfer), so the choices are tested without a line.
//
// The programs get fixed words, never a shell: the files after "--", each
// checked to be a regular file that can be read. An XMODEM download's name
// is a plain name in the download directory, reserved there before the
// run, since rx would write over a file that is there already.
//
// Thread: the program's, as the menu and its overlays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/lines/zmodem_headers.h"
#include "platform/linux/transfers/file_names.h"
#include "platform/machine/machine.h"

namespace linux_side {

enum class Protocol : std::uint8_t { kZmodem, kYmodem, kXmodem1k, kXmodem };

// What to run: the program and its words (argv[0] the program's name), and
// the directory it runs in (empty: the terminal's own).
struct TransferRun {
  std::vector<std::string> argv;
  std::string directory;
  // A file made for the run (an XMODEM download's), removed if the run
  // leaves it empty: nothing came.
  std::string reserved;
  bool operator==(const TransferRun&) const = default;
};

// sz, sb, sx -k or sx with the files after "--".
std::vector<std::string> UploadArgv(Protocol protocol, const std::vector<std::string>& files);
// Why path cannot be uploaded ("no such file", "not a regular file", ...),
// empty when it can.
std::string CheckUploadFile(const std::string& path);
// Why name cannot be an XMODEM download's name in directory: empty, ".",
// "..", a '/', a control character, or a file of that name already there.
// Empty when it can.
std::string CheckSaveName(std::string_view name, const std::string& directory);

// Where the lrzsz program of that name is: /usr/bin, Debian's place for
// it, whatever PATH says.
std::string ProgramPath(const std::string& name);

class TransferCommands {
 public:
  using Show = std::function<void(std::shared_ptr<Overlay>)>;
  using RunTransfer = std::function<void(const TransferRun&)>;
  // show opens an overlay over the PC screen (Session::Show); run runs
  // the program on the lent line; downloads is the download directory
  // (made if missing when a download starts); names lists directories for
  // the prompt's Tab.
  TransferCommands(Show show, RunTransfer run, std::string downloads,
                   DirectoryLister names = ListDirectory);

  // The menu's entries: u upload, y YMODEM download, x XMODEM download.
  void AddTo(CommandMenu& menu);
  // The upload prompt: the files, then the protocol. From the menu.
  void OfferUpload();
  // The same when the board asks for files (its rz sent ZRINIT): said so
  // above the prompt, and declined (Escape at either step) runs decline,
  // which tells the board's receiver to give up.
  void OfferRequestedUpload(std::function<void()> decline);
  void DownloadYmodem();
  void AskXmodemName();

  // The run that the caller's last key asked for, at the poll point after
  // it: the key was taken inside the overlay that asked, which is to be
  // gone from the screen before the program runs. Whether one ran.
  bool RunPending();

  static constexpr char kUploadKey = 'u';
  static constexpr char kYmodemDownloadKey = 'y';
  static constexpr char kXmodemDownloadKey = 'x';

 private:
  void Prompt(const std::string& said, std::function<void()> decline);
  bool TakeFiles(const std::string& text, std::string& message, std::function<void()> decline);
  bool TakeSaveName(const std::string& text, std::string& message);
  bool ReadyDownloads(std::string& message);

  void Ask(TransferRun run) { pending_ = std::move(run); }

  Show show_;
  RunTransfer run_;
  std::optional<TransferRun> pending_;
  std::string downloads_;
  DirectoryLister names_;
};

// The runner that the menu's transfers go through in a session: the
// program on the line of the COM port in use, its progress over the PC
// screen, and a line of summary after it.
class Session;
// receivers is paused while the program runs: the board's receiver then
// answers ours, and asks once more after each file.
TransferCommands::RunTransfer SessionTransferRunner(Session& session, machine::Machine& pc,
                                                    std::shared_ptr<ZmodemReceiverWatch> receivers);

}  // namespace linux_side
