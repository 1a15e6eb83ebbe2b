#include "transfer/received_file.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lbr/lbr_format.h"
#include "transfer/xmodem.h"

namespace transfer {

namespace {

constexpr char kDriveSeparator = ':';

bool OnlyPadding(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == xmodem::kPadByte; });
}

// The end of the directory or of the furthest active member, in whole
// sectors: a member fills its sectors, the unused end of the last one
// included, so this is the length of the library as it was written.
std::size_t LibraryEnd(std::span<const std::uint8_t> file,
                       const std::vector<lbr::EntryInfo>& entries) {
  std::size_t sectors = lbr::ReadWord(&file[lbr::entry::kLength]);
  for (const lbr::EntryInfo& info : entries) {
    if (info.status == lbr::status::kActive)
      sectors = std::max(sectors, std::size_t{info.index} + info.length);
  }
  return sectors * lbr::kSectorBytes;
}

}  // namespace

bool IsPictureLibrary(std::span<const std::uint8_t> file) {
  const auto entries = lbr::ReadDirectory(file);
  if (!entries) return false;
  // A member that lies past the end is a library cut short, which would
  // replace a good one with one whose pictures cannot be read.
  return std::all_of(entries->begin(), entries->end(), [file](const lbr::EntryInfo& info) {
    return info.status != lbr::status::kActive || lbr::MemberBytes(file, info).has_value();
  });
}

std::size_t SentLength(std::span<const std::uint8_t> received, std::size_t last_block_bytes) {
  // The first sector of the last block always holds data: a sender sends
  // no block for nothing.
  std::size_t kept = received.size();
  const std::size_t block_start = received.size() - std::min(last_block_bytes, received.size());
  while (kept >= block_start + 2 * lbr::kSectorBytes &&
         OnlyPadding(received.subspan(kept - lbr::kSectorBytes, lbr::kSectorBytes)))
    kept -= lbr::kSectorBytes;
  return kept;
}

std::size_t KeptLength(std::span<const std::uint8_t> received, std::size_t last_block_bytes) {
  // What lies past a library's end is the sender's padding, or what else it
  // sent after the library; neither belongs to the library.
  if (const auto entries = lbr::ReadDirectory(received))
    return std::min(LibraryEnd(received, *entries), received.size());
  return SentLength(received, last_block_bytes);
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name.find(kDriveSeparator) == std::string_view::npos;
}

std::string ResolveInCurrentDirectory(std::string_view name) {
  std::string wanted(name);
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return wanted;
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, wanted.c_str()) == 0) {
      found = wanted;  // an exact match wins over a match in another case
      break;
    }
    if (found.empty() && ::strcasecmp(entry->d_name, wanted.c_str()) == 0) found = entry->d_name;
  }
  ::closedir(dir);
  return found.empty() ? wanted : found;
}

}  // namespace transfer
