// The notice of a program that has the line: its latest words while it
// runs, with how to cancel it, and its last words once it is over.
#include "platform/linux/session/program_notice.h"

#include <cstdio>
#include <utility>

namespace linux_side {
namespace {

constexpr const char* kTransferTitle = "Picture library transfer";
constexpr const char* kWaitingText = "waiting for the sender";
constexpr const char* kCancelHint = "Esc cancels";
constexpr const char* kTransferCancelHint = "Esc or Ctrl-X five times cancels";

}  // namespace

void ProgramNotice::Begin(ProgramMessages& messages, std::string_view title) {
  messages_ = &messages;
  file_transfer_ = !title.empty();
  title_ = file_transfer_ ? std::string(title) : std::string(kTransferTitle);
  ShowProgramText(true);
}

void ProgramNotice::End(std::string_view last_words, std::uint64_t screen_changes) {
  if (!messages_) return;
  messages_->Close();
  // Its messages stay readable after the terminal is given back.
  for (const std::string& line : messages_->text().TakeEnded())
    std::fprintf(stderr, "%s\n", line.c_str());
  ShowProgramText(false, last_words);
  // A file transfer's summary is what the caller wants to read: it stays
  // until the next key, whatever the board draws meanwhile.
  until_key_ = file_transfer_;
  messages_ = nullptr;
  ended_changes_ = screen_changes;
}

void ProgramNotice::ReadMessages() {
  if (messages_ && messages_->Read()) ShowProgramText(true);
}

// The key that ends a transfer's summary goes on where it would have:
// nothing typed is lost.
void ProgramNotice::KeyTyped() {
  if (std::exchange(until_key_, false) && notice_ && !messages_) Drop();
}

void ProgramNotice::DropOnceTheScreenChanges(std::uint64_t screen_changes) {
  if (until_key_) return;
  if (notice_ && !messages_ && screen_changes != ended_changes_) Drop();
}

void ProgramNotice::Drop() {
  notice_.reset();
  drawn_ = false;
}

void ProgramNotice::ShowProgramText(bool running, std::string_view last_words) {
  std::string latest = messages_->text().Latest();
  if (!last_words.empty()) latest = last_words;
  Notice notice{title_, {}};
  // A file transfer's box names the file above its progress line.
  const std::string& heading = messages_->text().LastEnded();
  if (file_transfer_ && running && !heading.empty() && heading != latest)
    notice.lines.push_back(heading);
  notice.lines.push_back(latest.empty() ? std::string(kWaitingText) : latest);
  if (running) notice.lines.emplace_back(file_transfer_ ? kTransferCancelHint : kCancelHint);
  if (notice_ != notice) drawn_ = false;
  notice_ = std::move(notice);
}

}  // namespace linux_side
