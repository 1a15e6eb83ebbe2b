#include "platform/linux/transfers/downloads.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/linux/lines/zmodem_headers.h"

namespace linux_side {
namespace {

constexpr const char* kDefaultSubdirectory = "Downloads/zq5term";
constexpr mode_t kPrivateDirectory = 0700;
constexpr const char* kTitle = "ZMODEM download";
constexpr std::uint8_t kFirstPrintable = 0x20, kDelete = 0x7F;
constexpr double kMinSeconds = 0.001;

std::string Plural(std::size_t count, const char* one) {
  return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

std::string DownloadDirectory(const std::string& directory, const char* home) {
  if (!directory.empty()) return directory;
  const std::string base = home != nullptr && *home != '\0' ? home : ".";
  return base + "/" + kDefaultSubdirectory;
}

bool MakeDownloadDirectory(const std::string& directory, std::string& why) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    why = directory + ": not a directory";
    return false;
  }
  const std::filesystem::path path(directory);
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (::mkdir(directory.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) {
    why = directory + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '/' || byte < kFirstPrintable || byte == kDelete) return false;
  }
  return true;
}

std::string DownloadSummary(const FileTransferResult& result, std::uint64_t bytes,
                            const std::string& partial_note) {
  const double seconds =
      std::max(kMinSeconds, std::chrono::duration<double>(result.elapsed).count());
  std::string text;
  if (!result.started) {
    text = "Download not started: " + result.why;
  } else if (result.Succeeded()) {
    text = "Received " + Plural(result.files.size(), "file");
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

void Downloads::Attach(Session& session, machine::Machine& pc) {
  session_ = &session;
  pc_ = &pc;
  for (auto& watch : watches_) {
    watch->SetWake([this, &pc] {
      due_.store(true, std::memory_order_release);
      pc.NoteEvent();
    });
  }
  session.RunAtPollPoint(&due_, [this] { StartDue(); });
  session.menu().Add(
      kMenuKey, "Automatic ZMODEM downloads", [this] { SetAutomatic(!automatic()); },
      [this] { return automatic() ? "on" : "off"; });
}

void Downloads::Detach() {
  if (session_) session_->RunAtPollPoint(nullptr, nullptr);
  for (auto& watch : watches_) watch->SetWake(nullptr);
  session_ = nullptr;
  pc_ = nullptr;
}

void Downloads::PauseForProgram(bool paused) {
  for (auto& watch : watches_) watch->SetPaused(paused);
}

void Downloads::SetAutomatic(bool on) {
  settings_.automatic = on;
  for (auto& watch : watches_) watch->SetEnabled(on);
}

void Downloads::StartDue() {
  due_.store(false);
  for (int com = 1; com <= machine::kComPorts; ++com) {
    if (Watch(com)->Detected()) Download(com);
  }
}

void Downloads::Download(int com) {
  std::string why;
  FileTransferJob job{kRzProgram,
                      RzArguments(),
                      settings_.directory,
                      kTitle,
                      [watch = Watch(com)](machine::LineBorrower& rz) { watch->HandOver(rz); },
                      ZmodemSessionEnd};
  if (!MakeDownloadDirectory(settings_.directory, why)) {
    // rz cannot start there: the header goes back to the program, and the
    // next one does too, rather than a transfer that fails each time the
    // sender asks again.
    SetAutomatic(false);
  }
  std::string summary;
  FileTransferResult result =
      RunFileTransfer(*session_, *pc_, com, job, [&](const FileTransferResult& done) {
        if (!why.empty()) {
          FileTransferResult failed = done;
          failed.started = false;
          failed.why = why + "; automatic downloads are off";
          return summary = DownloadSummary(failed, 0, {});
        }
        std::string partial_note;
        HandlePartial(done, partial_note);
        return summary = DownloadSummary(done, BytesOf(done.files), partial_note);
      });
  // The list stays readable after the terminal is given back.
  std::fprintf(stderr, "zq5-term: %s\n", summary.c_str());
  for (std::size_t i = 0; i < result.files.size(); ++i) {
    const std::string& name = result.files[i];
    if (!PlainFileName(name)) continue;
    std::error_code error;
    const auto size = std::filesystem::file_size(settings_.directory + "/" + name, error);
    const bool partial = !result.Succeeded() && i + 1 == result.files.size();
    if (error) continue;
    std::fprintf(stderr, "zq5-term: received %s/%s (%ju bytes%s)\n", settings_.directory.c_str(),
                 name.c_str(), static_cast<std::uintmax_t>(size), partial ? ", incomplete" : "");
    received_.push_back(settings_.directory + "/" + name);
  }
}

// The file rz was at when it stopped is the partial one.
void Downloads::HandlePartial(const FileTransferResult& result, std::string& note) {
  if (result.Succeeded() || !result.started || result.files.empty()) return;
  const std::string& name = result.files.back();
  if (!PlainFileName(name)) return;
  const std::string path = settings_.directory + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (settings_.keep_partial) {
    note = name + " kept as far as it came";
  } else if (::unlink(path.c_str()) == 0) {
    note = name + " removed (incomplete)";
  }
}

std::uint64_t Downloads::BytesOf(const std::vector<std::string>& files) const {
  std::uint64_t bytes = 0;
  for (const std::string& name : files) {
    if (!PlainFileName(name)) continue;
    std::error_code error;
    const auto size = std::filesystem::file_size(settings_.directory + "/" + name, error);
    if (!error) bytes += size;
  }
  return bytes;
}

}  // namespace linux_side
