#include "platform/linux/transfers/downloads.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/linux/lines/zmodem_headers.h"
#include "platform/posix/text_file.h"

namespace linux_side {
namespace {

constexpr const char* kDefaultSubdirectory = "Downloads/zq5term";
constexpr mode_t kPrivateDirectory = 0700;
constexpr const char* kTitle = "ZMODEM download";
constexpr double kMinSeconds = 0.001;
constexpr std::string_view kStormNote =
    "automatic downloads are off for this call: two cancelled within a minute (a new call or "
    "the menu's a turns them on)";

// Notes after a download's summary are parted by "; ".
void AddNote(std::string& notes, std::string_view note) {
  if (note.empty()) return;
  if (!notes.empty()) notes += "; ";
  notes += note;
}

std::string Plural(std::size_t count, const char* one) {
  return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

std::string DownloadDirectory(const std::string& directory, const char* home) {
  if (!directory.empty()) return directory;
  const std::string base = home != nullptr && *home != '\0' ? home : ".";
  return base + "/" + kDefaultSubdirectory;
}

namespace {

// Whether directory is one now; otherwise why names it.
bool IsDirectory(const std::string& directory, std::string& why) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    why = directory + ": not a directory";
    return false;
  }
  why = directory + ": " + std::strerror(errno);
  std::error_code error;
  // A link that points nowhere is there all the same: mkdir cannot make it.
  if (const auto target = std::filesystem::read_symlink(directory, error); !error)
    why = directory + ": a symbolic link to " + target.string() + ", which is missing";
  return false;
}

}  // namespace

bool MakeDownloadDirectory(const std::string& directory, std::string& why) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) == 0) return IsDirectory(directory, why);
  const std::filesystem::path path(directory);
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (::mkdir(directory.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) {
    why = directory + ": " + std::strerror(errno);
    return false;
  }
  return IsDirectory(directory, why);  // made, or made meanwhile by another
}

std::string DownloadSummary(const FileTransferResult& result, std::size_t files,
                            std::uint64_t bytes, const std::string& partial_note) {
  const double seconds =
      std::max(kMinSeconds, std::chrono::duration<double>(result.elapsed).count());
  std::string text;
  if (!result.started) {
    text = "Download not started: " + result.why;
  } else if (result.Succeeded()) {
    text = "Received " + (files == 0 ? std::string("no files") : Plural(files, "file"));
  } else {
    text = result.cancelled ? "Download cancelled" : "Download failed";
    if (!result.messages.empty() && !result.cancelled) text += " (" + result.messages.back() + ")";
  }
  if (result.started) {
    char figures[96];
    std::snprintf(figures, sizeof figures, ", %llu bytes in %.1f s, %.0f B/s",
                  static_cast<unsigned long long>(bytes), seconds,
                  static_cast<double>(bytes) / seconds);
    text += figures;
  }
  if (!partial_note.empty()) text += "; " + partial_note;
  return text;
}

std::vector<std::string> RzArguments() { return {"-b", "-E", "-R"}; }

Downloads::Downloads(DownloadSettings settings) : settings_(std::move(settings)) {
  for (auto& watch : watches_) {
    watch = std::make_shared<ZmodemWatch>();
    watch->SetEnabled(settings_.automatic);
  }
}

std::shared_ptr<ZmodemWatch> Downloads::Watch(int com) {
  return watches_[static_cast<std::size_t>(com - 1)];
}

void Downloads::Attach(Session& session, machine::Machine& pc, Ports& ports,
                       PortWatch& port_watch) {
  session_ = &session;
  pc_ = &pc;
  ports_ = &ports;
  port_watch_ = &port_watch;
  port_watch.WatchDownloads([this](int com) { return StoppedForCall(com); });
  for (auto& watch : watches_) {
    watch->SetWake([this, &pc] {
      due_.store(true, std::memory_order_release);
      pc.NoteEvent();
    });
  }
  session.RunAtPollPoint(&due_, [this] { StartDue(); });
  session.menu().Add(
      kMenuKey, "Automatic ZMODEM downloads", [this] { SetAutomatic(!automatic()); },
      [this] {
        if (!settings_.automatic) return "off";
        return automatic() ? "on" : "off for this call";
      });
}

void Downloads::Detach() {
  if (session_) session_->RunAtPollPoint(nullptr, nullptr);
  for (auto& watch : watches_) watch->SetWake(nullptr);
  if (port_watch_) port_watch_->WatchDownloads(nullptr);
  port_watch_ = nullptr;
  session_ = nullptr;
  pc_ = nullptr;
  ports_ = nullptr;
}

void Downloads::SetAutomatic(bool on) {
  settings_.automatic = on;
  for (auto& watch : watches_) {
    watch->SetEnabled(on);
    watch->NewCall();
  }
}

bool Downloads::automatic() const {
  return settings_.automatic &&
         std::none_of(watches_.begin(), watches_.end(),
                      [](const auto& watch) { return watch->StoppedForCall(); });
}

bool Downloads::StoppedForCall(int com) const {
  return settings_.automatic && watches_[static_cast<std::size_t>(com - 1)]->StoppedForCall();
}

// A header that comes while the caller has the menu (or anything else)
// open waits for it to close: the caller may be turning the automatic
// downloads off. Once they are off, a header that waited is let go.
void Downloads::StartDue() {
  if (session_->OverlayOpen()) return;  // due_ stays set: looked at again at the next poll
  due_.store(false);
  for (int com = 1; com <= machine::kComPorts; ++com) {
    if (!Watch(com)->Detected()) continue;
    if (!settings_.automatic || StoppedForCall(com)) {
      Watch(com)->Reset();
      continue;
    }
    Download(com);
  }
}

// Two downloads of one port cancelled within the storm window: a board
// that starts one after another (each cancel only makes room for the next)
// gets no more automatic downloads in this call, and the caller is told so.
// The next call has them as the caller set them.
bool Downloads::CancelledTooOften(int com, Clock::time_point now) {
  auto& times = cancels_[static_cast<std::size_t>(com - 1)];
  times.push_back(now);
  while (!times.empty() && now - times.front() > kStormWindow) times.pop_front();
  if (times.size() < kCancelsToStop) return false;
  times.clear();
  Watch(com)->StopForCall();
  return true;
}

void Downloads::Download(int com) {
  std::string why;
  ReceivingDirectory receiving;
  if (!MakeDownloadDirectory(settings_.directory, why) ||
      !receiving.Make(settings_.directory, why)) {
    // rz cannot start there: the header goes back to the program, and the
    // next one does too, rather than a transfer that fails each time the
    // sender asks again.
    SetAutomatic(false);
  }
  FileTransferJob job{kRzProgram,
                      RzArguments(),
                      receiving.path(),
                      kTitle,
                      [watch = Watch(com)](machine::LineBorrower& rz) { watch->HandOver(rz); },
                      ZmodemSessionEnd};
  std::string summary;
  std::vector<ReceivedFile> files;
  std::string partial;  // the name of the file cut short, if kept
  RunFileTransfer(*session_, *pc_, *ports_, com, job, [&](const FileTransferResult& done) {
    if (!why.empty()) {
      FileTransferResult failed = done;
      failed.started = false;
      failed.why = why + "; automatic downloads are off";
      return summary = DownloadSummary(failed, 0, 0, {});
    }
    std::string left;
    files = receiving.MoveOut(left);
    // Counted before a partial file is removed: what came is what it says.
    std::uint64_t bytes = 0;
    for (const ReceivedFile& file : files) bytes += file.bytes;
    std::string notes = HandlePartial(done, files, partial);
    AddNote(notes, left);
    if (done.cancelled && CancelledTooOften(com, Clock::now())) AddNote(notes, kStormNote);
    return summary = DownloadSummary(done, files.size(), bytes, notes);
  });
  // The list stays readable after the terminal is given back.
  std::fprintf(stderr, "zq5-term: %s\n", summary.c_str());
  for (const ReceivedFile& file : files) {
    const std::string renamed = file.given.empty()
                                    ? std::string()
                                    : ", named " + posix::QuotedLine(file.given) + " by the board";
    std::fprintf(stderr, "zq5-term: received %s/%s (%ju bytes%s%s)\n", settings_.directory.c_str(),
                 file.name.c_str(), static_cast<std::uintmax_t>(file.bytes),
                 file.name == partial ? ", incomplete" : "", renamed.c_str());
    received_.push_back(settings_.directory + "/" + file.name);
  }
}

// The file that came last when rz stopped is the partial one: kept (its
// name in partial) or removed, as the user chose; the note says which.
std::string Downloads::HandlePartial(const FileTransferResult& result,
                                     std::vector<ReceivedFile>& files, std::string& partial) {
  if (result.Succeeded() || !result.started || files.empty()) return {};
  const std::string name = files.back().name;
  if (settings_.keep_partial) {
    partial = name;
    return name + " kept as far as it came";
  }
  if (::unlink((settings_.directory + "/" + name).c_str()) != 0) return {};
  files.pop_back();
  return name + " removed (incomplete)";
}

}  // namespace linux_side
