// Arbitrary bytes as a file's end: the SAUCE reader may not crash or reach
// outside the bytes, and what it gives stays inside them: the art's
// length within the tail, each text field no longer than its place in
// the record, the comments as many as the record says and no longer than
// a line each, and the art's length and the record in agreement.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/linux/lines/sauce.h"

namespace {

constexpr std::size_t kRecordSize = 128;
constexpr std::size_t kTitleSize = 35, kNameSize = 20, kDateSize = 8, kFontSize = 22;
constexpr std::size_t kCommentLineSize = 64;
constexpr std::size_t kMostComments = 255;

void Fail(const char* what, std::size_t size) {
  std::fprintf(stderr, "%s (a tail of %zu bytes)\n", what, size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> tail(data, size);
  const std::size_t art = sauce::ArtLength(tail);
  if (art > size) Fail("the art is longer than the tail", size);
  const auto record = sauce::Read(tail);
  if (!record) {
    if (art + 1 < size) Fail("more than a Ctrl-Z cut from a tail with no record", size);
    return 0;
  }
  if (art + kRecordSize > size) Fail("the record is left in the art", size);
  if (record->title.size() > kTitleSize || record->author.size() > kNameSize ||
      record->group.size() > kNameSize || record->date.size() > kDateSize ||
      record->font.size() > kFontSize)
    Fail("a field longer than its place", size);
  if (record->comments.size() > kMostComments) Fail("more comments than a record counts", size);
  for (const auto& comment : record->comments)
    if (comment.size() > kCommentLineSize) Fail("a comment longer than a line", size);
  if (!record->comments.empty() &&
      art + kRecordSize + record->comments.size() * kCommentLineSize > size)
    Fail("the comments are left in the art", size);
  (void)record->Credit();
  (void)record->Spacing();
  (void)record->Aspect();
  return 0;
}
