#include "platform/linux/transfers/transfer_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/linux/terminal/display.h"
#include "platform/linux/transfers/downloads.h"
#include "platform/linux/transfers/file_transfer.h"
#include "platform/linux/transfers/prompt_line.h"
#include "platform/posix/fd.h"

namespace linux_side {
namespace {

constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kFirstPrintable = ' ';
constexpr std::uint8_t kDeleteCode = 127;
constexpr char kSeparator = '/';
constexpr std::string_view kEndOfOptions = "--";
constexpr mode_t kNewFileMode = 0644;
// sz waits for the receiver's acknowledgement once this much is on its
// way: the line holds at most 64 KiB for a far end that has not read yet
// and drops the rest, and ZMODEM's streamed subpackets carry no position,
// so a dropped run of whole subpackets would go unnoticed. Twice the
// window, as telnet may double every byte, still fits.
constexpr std::string_view kZmodemWindow = "16384";
constexpr const char* kProgramDirectory = "/usr/bin";  // Debian's lrzsz, as the downloads run it
constexpr const char* kUploadLabel = " Files to send (Tab completes, Esc cancels): ";
constexpr const char* kRequestedText = "The board is ready to receive files by ZMODEM";
constexpr const char* kSaveLabel = " Save the XMODEM download as (Esc cancels): ";

struct ProtocolEntry {
  Protocol protocol;
  char key;
  const char* name;
  bool batch;  // sends several files in one run
};
constexpr std::array<ProtocolEntry, 4> kProtocols = {{
    {Protocol::kZmodem, 'z', "ZMODEM", true},
    {Protocol::kYmodem, 'y', "YMODEM", true},
    {Protocol::kXmodem1k, 'k', "XMODEM-1K", false},
    {Protocol::kXmodem, 'x', "XMODEM", false},
}};

const ProtocolEntry* FindProtocol(std::uint8_t code) {
  const auto folded = static_cast<char>(std::tolower(code));
  for (const ProtocolEntry& entry : kProtocols) {
    if (entry.key == folded) return &entry;
  }
  return nullptr;
}

std::string Files(std::size_t count) {
  return count == 1 ? "1 file" : std::to_string(count) + " files";
}

// The box that asks for the protocol, one key each, once the files are
// known; XMODEM sends one file only.
class ProtocolChoice final : public Overlay {
 public:
  using Chosen = std::function<void(Protocol)>;
  ProtocolChoice(std::size_t files, Chosen chosen, std::function<void()> cancelled)
      : files_(files), chosen_(std::move(chosen)), cancelled_(std::move(cancelled)) {}

  bool TakeKey(machine::KeyWord key) override {
    if (key.code == kEscape) {
      if (cancelled_) cancelled_();
      return false;
    }
    const ProtocolEntry* entry = FindProtocol(key.code);
    if (entry == nullptr) return true;
    if (!entry->batch && files_ > 1) {
      refused_ =
          std::string(entry->name) + " sends one file only: " + Files(files_) + " were given";
      return true;
    }
    chosen_(entry->protocol);
    return false;
  }

  void Paint(ScreenSnapshot& screen) const override {
    Notice notice{"Send " + Files(files_) + " with", {}};
    for (const ProtocolEntry& entry : kProtocols) {
      std::string line = std::string(1, entry.key) + "    " + entry.name;
      if (!entry.batch && files_ > 1) line += " (one file only)";
      notice.lines.push_back(line);
    }
    notice.lines.emplace_back("Esc  cancel");
    if (!refused_.empty()) notice.lines.push_back(refused_);
    PaintNoticeBox(notice, screen);
  }

 private:
  std::size_t files_;
  Chosen chosen_;
  std::function<void()> cancelled_;
  std::string refused_;
};

// What went wrong, in a box until the next key.
class MessageBox final : public Overlay {
 public:
  explicit MessageBox(Notice notice) : notice_(std::move(notice)) {}
  bool TakeKey(machine::KeyWord) override { return false; }
  void Paint(ScreenSnapshot& screen) const override { PaintNoticeBox(notice_, screen); }

 private:
  Notice notice_;
};

// The box's title over the PC screen for each program the menu runs.
struct ProgramTitle {
  std::string_view program;
  bool one_k;  // sx with -k
  const char* title;
};
constexpr std::array<ProgramTitle, 6> kTitles = {{
    {"sz", false, "ZMODEM upload"},
    {"sb", false, "YMODEM upload"},
    {"sx", true, "XMODEM-1K upload"},
    {"sx", false, "XMODEM upload"},
    {"rb", false, "YMODEM download"},
    {"rx", false, "XMODEM download"},
}};

std::string TitleOf(const std::vector<std::string>& argv) {
  const bool one_k = std::find(argv.begin(), argv.end(), "-k") != argv.end();
  for (const ProgramTitle& entry : kTitles) {
    if (argv.front() == entry.program && entry.one_k == one_k) return entry.title;
  }
  return argv.front();
}

void RemoveIfEmpty(const std::string& path) {
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    ::unlink(path.c_str());
}

// One line that stays over the PC screen until the board draws again.
std::string Summary(const std::string& title, const FileTransferResult& result) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(result.elapsed).count();
  std::string said = title + ": ";
  if (!result.started) return said + "not started (" + result.why + ")";
  if (result.cancelled) return said + "stopped";
  if (result.exit_status != 0)
    return said + "failed (exit status " + std::to_string(result.exit_status) + ")";
  said += "done";
  if (!result.files.empty()) said += ", " + Files(result.files.size());
  return said + " in " + std::to_string(seconds) + " s";
}

}  // namespace

TransferCommands::RunTransfer SessionTransferRunner(
    Session& session, machine::Machine& pc, std::shared_ptr<ZmodemReceiverWatch> receivers) {
  return [&session, &pc, receivers](const TransferRun& run) {
    FileTransferJob job;
    job.program = ProgramPath(run.argv.front());
    job.args.assign(run.argv.begin() + 1, run.argv.end());
    job.directory = run.directory;
    job.title = TitleOf(run.argv);
    receivers->SetPaused(true);
    RunFileTransfer(
        session, pc, pc.ComInUse(), job,
        [title = job.title](const FileTransferResult& result) { return Summary(title, result); });
    receivers->SetPaused(false);
    receivers->TakeAsked();  // one that slipped in as the line came back
    RemoveIfEmpty(run.reserved);
  };
}

std::vector<std::string> UploadArgv(Protocol protocol, const std::vector<std::string>& files) {
  std::vector<std::string> argv;
  switch (protocol) {
    case Protocol::kZmodem:
      argv = {"sz", "-w", std::string(kZmodemWindow)};
      break;
    case Protocol::kYmodem:
      argv = {"sb"};
      break;
    case Protocol::kXmodem1k:
      argv = {"sx", "-k"};
      break;
    case Protocol::kXmodem:
      argv = {"sx"};
      break;
  }
  argv.emplace_back(kEndOfOptions);
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

std::string CheckUploadFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return {};
}

std::string CheckSaveName(std::string_view name, const std::string& directory) {
  if (name.empty()) return "no name given";
  if (name == "." || name == "..") return "not a file name";
  if (name.find(kSeparator) != std::string_view::npos) return "a name, not a path (no '/')";
  if (std::any_of(name.begin(), name.end(), [](char c) {
        const auto code = static_cast<std::uint8_t>(c);
        return code < kFirstPrintable || code == kDeleteCode;
      }))
    return "no control characters in a name";
  struct stat st {};
  const std::string path = directory + kSeparator + std::string(name);
  if (::lstat(path.c_str(), &st) == 0) return "already there; never written over";
  return {};
}

std::string ProgramPath(const std::string& name) {
  return std::string(kProgramDirectory) + kSeparator + name;
}

TransferCommands::TransferCommands(Show show, RunTransfer run, std::string downloads,
                                   DirectoryLister names)
    : show_(std::move(show)),
      run_(std::move(run)),
      downloads_(std::move(downloads)),
      names_(std::move(names)) {}

bool TransferCommands::RunPending() {
  if (!pending_) return false;
  const TransferRun run = std::move(*pending_);
  pending_.reset();
  run_(run);
  return true;
}

void TransferCommands::AddTo(CommandMenu& menu) {
  menu.Add(kUploadKey, "Upload files (ZMODEM, YMODEM, XMODEM)", [this] { OfferUpload(); });
  menu.Add(kYmodemDownloadKey, "Download by YMODEM", [this] { DownloadYmodem(); });
  menu.Add(kXmodemDownloadKey, "Download by XMODEM", [this] { AskXmodemName(); });
}

void TransferCommands::OfferUpload() { Prompt({}, nullptr); }

void TransferCommands::OfferRequestedUpload(std::function<void()> decline) {
  Prompt(kRequestedText, std::move(decline));
}

void TransferCommands::Prompt(const std::string& said, std::function<void()> decline) {
  auto prompt = std::make_shared<PromptLine>(
      kUploadLabel,
      [this, decline](const std::string& text, std::string& message) {
        return TakeFiles(text, message, decline);
      },
      names_);
  prompt->Say(said);
  prompt->WhenCancelled(decline);
  show_(std::move(prompt));
}

// Every file is checked before anything runs; the first that will not do
// keeps the prompt open, saying why.
bool TransferCommands::TakeFiles(const std::string& text, std::string& message,
                                 std::function<void()> decline) {
  const std::vector<std::string> words = SplitWords(text);
  if (words.empty()) {  // nothing to send: as Escape
    if (decline) decline();
    return true;
  }
  std::vector<std::string> files;
  for (const std::string& word : words) {
    const std::string why = CheckUploadFile(word);
    if (!why.empty()) {
      message = word + ": " + why;
      return false;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(word, error);
    files.push_back(error ? word : absolute.string());
  }
  show_(std::make_shared<ProtocolChoice>(
      files.size(),
      [this, files](Protocol protocol) {
        Ask({UploadArgv(protocol, files), {}, {}});
      },
      std::move(decline)));
  return true;
}

bool TransferCommands::ReadyDownloads(std::string& message) {
  return MakeDownloadDirectory(downloads_, message);
}

// rb takes the rules of the downloads that start by themselves: a file
// whose name is taken is renamed (-E) rather than written over, and a
// name with ".." or an absolute path is refused (-R).
void TransferCommands::DownloadYmodem() {
  std::string message;
  if (!ReadyDownloads(message)) {
    show_(std::make_shared<MessageBox>(Notice{"Download", {message, "Any key goes back"}}));
    return;
  }
  std::vector<std::string> argv = {"rb"};
  const std::vector<std::string> rules = RzArguments();
  argv.insert(argv.end(), rules.begin(), rules.end());
  Ask({argv, downloads_, {}});
}

void TransferCommands::AskXmodemName() {
  show_(std::make_shared<PromptLine>(kSaveLabel,
                                     [this](const std::string& text, std::string& message) {
                                       return TakeSaveName(text, message);
                                     }));
}

// The name is the text as typed, spaces and all: one file, no quoting.
// It is made here, empty and exclusively, so that nothing of the same name
// can be there when rx writes into it.
bool TransferCommands::TakeSaveName(const std::string& text, std::string& message) {
  if (text.empty()) return true;
  if (!ReadyDownloads(message)) return false;
  message = CheckSaveName(text, downloads_);
  if (!message.empty()) {
    message = text + ": " + message;
    return false;
  }
  const std::string path = downloads_ + kSeparator + text;
  const posix::UniqueFd made(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!made.valid()) {
    message = text + ": " + std::strerror(errno);
    return false;
  }
  Ask({{"rx", "-b", "-c", std::string(kEndOfOptions), text}, downloads_, path});
  return true;
}

}  // namespace linux_side
