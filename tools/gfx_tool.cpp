// The picture-library tool's commands. Every check is made before anything
// is written, and a library or cell file is written to a temporary file in
// the same directory and renamed into place, so that a failed run never
// leaves a half-written file behind.
#include "tools/gfx_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <span>
#include <sstream>

#include "platform/linux/terminal/cp437.h"
#include "platform/linux/terminal/screen_png.h"
#include "platform/posix/atomic_file.h"
#include "tools/art_command.h"

namespace gfx {
namespace {

constexpr std::string_view kToolName = "zq5-gfx";
constexpr std::string_view kUsage =
    "Usage: zq5-gfx COMMAND ...\n"
    "  list LIB                      members with status, sectors, size, position, height, width\n"
    "  pack [--date YYYY-MM-DD] LIB NAME=FILE:ROW,COL,WIDTH ... | @LISTFILE\n"
    "                                a new library from raw cell files (character and attribute\n"
    "                                bytes, row by row); ROW and COL are 1-based on the 80x25\n"
    "                                screen; a list file holds one NAME=FILE:ROW,COL,WIDTH a line\n"
    "                                (files relative to the list), # starts a comment\n"
    "  unpack LIB NAME OUT           a member back to a raw cell file\n"
    "  show LIB NAME                 a member drawn in this terminal in colour (the characters\n"
    "                                alone when the output is not a terminal)\n"
    "  render LIB NAME FILE.png      a member drawn on a blank 80x25 screen, as a 640x400 PNG\n"
    "                                in the VGA font and the CGA colours\n"
    "  art [--ice] [--9] [--columns=N] FILE.ANS OUT.png\n"
    "                                an ANSI file drawn whole, as tall as it is, by the\n"
    "                                terminal's emulator in the VGA font and the CGA colours;\n"
    "                                its SAUCE record gives the width (else 80), iCE colours,\n"
    "                                9-pixel letters and the legacy aspect ratio; --ice gives\n"
    "                                blinking cells bright backgrounds, --9 9-pixel cells\n"
    "  art --info FILE.ANS           the file's SAUCE record\n"
    "  --help                        this text\n"
    "  --version                     the tool's name and version\n"
    "Names are 1 to 8 characters with an optional extension of 1 to 3 after a dot.\n";

using lbr::kCellBytes;
constexpr std::uint8_t kClearedAttribute = 0x07;  // light grey on black
constexpr char kListMark = '@';
constexpr char kCommentMark = '#';
constexpr std::size_t kReadChunkBytes = 16384;
// A raw cell file is at most a whole screen; one longer is refused by size.
constexpr std::size_t kMostCellBytes = kCellBytes * kScreenColumns * kScreenRows;
// A list file of 255 pictures is a few kilobytes; this leaves room for comments.
constexpr std::size_t kMostListBytes = std::size_t{1} << 20;
constexpr int kNoonHour = 12;
constexpr int kTmEpochYear = 1900;
constexpr int kFirstYear = 1980;  // DOS stamps start here
constexpr int kLastYear = 2107;
constexpr int kMonths = 12, kLastDay = 31;
constexpr std::uint8_t kForegroundMask = 0x0F;
constexpr std::uint8_t kBackgroundMask = 0x07;
constexpr int kBackgroundShift = 4;
constexpr std::uint8_t kBlinkBit = 0x80;
// The 16 CGA colours on the xterm 256-colour palette (brown stays brown).
constexpr int kCgaOn256[16] = {16,  19, 34, 37, 124, 127, 130, 248,
                               240, 63, 83, 87, 203, 207, 227, 231};

std::string Describe(std::string_view what, std::string_view path) {
  return std::string(what) + " " + std::string(path) + ": " + std::strerror(errno);
}

// Reads a regular file of at most most_bytes; a directory, a device or a
// pipe is refused before a byte is read, and a longer file after most_bytes
// + 1, so that neither can make the tool wait or grow without end.
bool ReadRegularFile(const std::string& path, std::size_t most_bytes,
                     std::vector<std::uint8_t>& bytes, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = Describe("cannot read", path);
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) why = Describe("cannot read", path);
  if (ok && !S_ISREG(info.st_mode)) {
    why = path + ": " + (S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
    ok = false;
  }
  bytes.clear();
  std::uint8_t chunk[kReadChunkBytes];
  while (ok && bytes.size() <= most_bytes) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = Describe("cannot read", path);
      ok = false;
    }
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  if (ok && bytes.size() > most_bytes) {
    why = path + ": larger than " + std::to_string(most_bytes) + " bytes";
    ok = false;
  }
  return ok;
}

bool ParseNumber(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc{} && at == end && !text.empty();
}

std::optional<std::vector<lbr::EntryInfo>> LoadDirectory(const std::string& path,
                                                         std::vector<std::uint8_t>& file,
                                                         std::string& why) {
  if (!ReadRegularFile(path, lbr::kMaxLibraryBytes, file, why)) return std::nullopt;
  auto entries = lbr::ReadDirectory(file);
  if (!entries) why = path + ": not a picture library";
  return entries;
}

// The member the terminal would read: the first active entry of that name.
std::optional<lbr::CellPicture> FindPicture(const std::string& path, const std::string& name,
                                            std::string& why) {
  if (!lbr::IsValidMemberName(name)) {
    why = "bad member name '" + name + "'";
    return std::nullopt;
  }
  std::vector<std::uint8_t> file;
  const auto entries = LoadDirectory(path, file, why);
  if (!entries) return std::nullopt;
  const lbr::PackedName packed = lbr::PackName(name);
  for (const lbr::EntryInfo& entry : *entries) {
    if (entry.status != lbr::status::kActive || entry.name != packed) continue;
    const auto bytes = lbr::MemberBytes(file, entry);
    auto picture = bytes ? lbr::DecodeWindow(*bytes) : std::nullopt;
    if (!picture || lbr::ReadWord(bytes->data()) != bytes->size())
      why = path + ": member " + name + " is damaged";
    return picture;
  }
  why = path + ": no member " + name;
  return std::nullopt;
}

std::string Printable(const lbr::PackedName& name) {
  std::string text = lbr::UnpackName(name);
  for (char& c : text)
    if (c < '!' || c > '~') c = '?';
  return text;
}

const char* StatusText(std::uint8_t status) {
  switch (status) {
    case lbr::status::kActive:
      return "active";
    case lbr::status::kDeleted:
      return "deleted";
    default:
      return "unused";
  }
}

// The CRC an LBR writer keeps covers the member's whole sectors.
bool SectorsCrcMatches(std::span<const std::uint8_t> file, const lbr::EntryInfo& entry) {
  const std::size_t first = std::size_t{entry.index} * lbr::kSectorBytes;
  const std::size_t count = std::size_t{entry.length} * lbr::kSectorBytes;
  if (first > file.size() || file.size() - first < count) return false;
  return lbr::Crc16(file.subspan(first, count)) == entry.crc;
}

int List(const std::vector<std::string>& args, std::ostream& out, std::string& why) {
  if (args.size() != 1) {
    why = "list takes one library";
    return kExitBadInput;
  }
  std::vector<std::uint8_t> file;
  const auto entries = LoadDirectory(args[0], file, why);
  if (!entries) return kExitBadInput;
  out << "Name          Status   Sectors   Size  Index   Row  Col  Height  Width  CRC\n";
  char line[128];
  for (const lbr::EntryInfo& entry : *entries) {
    if (entry.status == lbr::status::kUnused) continue;
    std::snprintf(line, sizeof line, "%-12s  %-7s  %7u  %5u  %5u", Printable(entry.name).c_str(),
                  StatusText(entry.status), unsigned{entry.length}, unsigned(entry.size()),
                  unsigned{entry.index});
    out << line;
    const auto bytes = lbr::MemberBytes(file, entry);
    const auto header = bytes ? lbr::ReadHeader(*bytes) : std::nullopt;
    if (!bytes) {
      out << "  (past the end of the file)\n";
      continue;
    }
    if (header) {
      std::snprintf(line, sizeof line, "  %4u %4u  %6u  %5u", unsigned{header->row},
                    unsigned{header->column}, unsigned{header->height}, unsigned{header->width});
      out << line;
    } else {
      out << "  (no window header)        ";
    }
    out << "  " << (SectorsCrcMatches(file, entry) ? "ok" : "bad") << '\n';
  }
  return kExitOk;
}

// The pack arguments with @LISTFILE expanded; files in a list are taken
// relative to the list's own directory.
bool ExpandSpecs(const std::vector<std::string>& args, std::vector<PackSpec>& specs,
                 std::string& why) {
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] != kListMark) {
      auto spec = ParsePackSpec(arg, why);
      if (!spec) return false;
      specs.push_back(*spec);
      continue;
    }
    const std::string list = arg.substr(1);
    std::vector<std::uint8_t> bytes;
    if (!ReadRegularFile(list, kMostListBytes, bytes, why)) return false;
    const std::size_t before = specs.size();
    const std::filesystem::path base = std::filesystem::path(list).parent_path();
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
      const std::size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == kCommentMark) continue;
      line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
      auto spec = ParsePackSpec(line, why);
      if (!spec) return false;
      if (std::filesystem::path(spec->file).is_relative())
        spec->file = (base / spec->file).string();
      specs.push_back(*spec);
    }
    if (specs.size() == before) {
      why = list + ": no pictures listed";
      return false;
    }
  }
  return true;
}

int Pack(std::vector<std::string> args, std::string& why) {
  std::optional<std::time_t> stamp;
  if (args.size() >= 2 && args[0] == "--date") {
    stamp = ParseDate(args[1]);
    if (!stamp) {
      why = "bad date '" + args[1] + "' (YYYY-MM-DD, 1980 to 2107)";
      return kExitBadInput;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    why = "pack takes a library and at least one NAME=FILE:ROW,COL,WIDTH";
    return kExitBadInput;
  }
  std::vector<PackSpec> specs;
  if (!ExpandSpecs({args.begin() + 1, args.end()}, specs, why)) return kExitBadInput;
  if (specs.empty() || specs.size() > lbr::kMaxReadableEntry) {
    why = "a library holds 1 to 255 pictures";
    return kExitBadInput;
  }
  std::vector<lbr::Member> members;
  std::set<lbr::PackedName> names;
  for (const PackSpec& spec : specs) {
    const auto picture = LoadPicture(spec, why);
    if (!picture) return kExitBadInput;
    lbr::Member member{lbr::PackName(spec.name), lbr::EncodeWindow(*picture)};
    if (!names.insert(member.name).second) {
      why = "member " + spec.name + " given twice";
      return kExitBadInput;
    }
    members.push_back(std::move(member));
  }
  const std::vector<std::uint8_t> file = lbr::BuildLibrary(members);
  return posix::ReplaceFile(args[0], file, stamp, why) ? kExitOk : kExitBadInput;
}

int Unpack(const std::vector<std::string>& args, std::ostream& out, std::string& why) {
  if (args.size() != 3) {
    why = "unpack takes a library, a member name and an output file";
    return kExitBadInput;
  }
  const auto picture = FindPicture(args[0], args[1], why);
  if (!picture || !posix::ReplaceFile(args[2], picture->cells, std::nullopt, why))
    return kExitBadInput;
  out << args[1] << ": row " << int{picture->row} << ", column " << int{picture->column}
      << ", width " << int{picture->width} << ", height " << int{picture->height} << '\n';
  return kExitOk;
}

std::string ColourFor(std::uint8_t attribute) {
  std::string sgr = "\x1b[0;38;5;" + std::to_string(kCgaOn256[attribute & kForegroundMask]) +
                    ";48;5;" +
                    std::to_string(kCgaOn256[(attribute >> kBackgroundShift) & kBackgroundMask]);
  if (attribute & kBlinkBit) sgr += ";5";
  return sgr + "m";
}

int Show(const std::vector<std::string>& args, std::ostream& out, bool colour, std::string& why) {
  if (args.size() != 2) {
    why = "show takes a library and a member name";
    return kExitBadInput;
  }
  const auto picture = FindPicture(args[0], args[1], why);
  if (!picture) return kExitBadInput;
  out << args[1] << " at row " << int{picture->row} << ", column " << int{picture->column} << ":\n";
  for (int r = 0; r < picture->height; ++r) {
    int last = -1;
    for (int c = 0; c < picture->width; ++c) {
      const std::size_t at = (std::size_t(r) * picture->width + c) * kCellBytes;
      const std::uint8_t attribute = picture->cells[at + 1];
      if (colour && attribute != last) out << ColourFor(attribute);
      last = attribute;
      out << linux_side::Cp437ToUtf8(picture->cells[at]);
    }
    out << (colour ? "\x1b[0m\n" : "\n");
  }
  return kExitOk;
}

// The cells of a cleared screen with the picture drawn at its place; a
// picture's header may say it reaches past the edges, which are cut.
std::vector<std::uint8_t> ScreenWith(const lbr::CellPicture& picture) {
  std::vector<std::uint8_t> screen(kCellBytes * kScreenColumns * kScreenRows);
  for (std::size_t at = 0; at < screen.size(); at += kCellBytes) {
    screen[at] = lbr::kBlank;
    screen[at + 1] = kClearedAttribute;
  }
  for (int r = 0; r < picture.height; ++r) {
    const int row = picture.row - 1 + r;
    for (int c = 0; c < picture.width; ++c) {
      const int column = picture.column - 1 + c;
      if (row < 0 || row >= kScreenRows || column < 0 || column >= kScreenColumns) continue;
      const std::size_t from = (std::size_t(r) * picture.width + c) * kCellBytes;
      const std::size_t to = (std::size_t(row) * kScreenColumns + column) * kCellBytes;
      std::copy_n(picture.cells.begin() + from, kCellBytes, screen.begin() + to);
    }
  }
  return screen;
}

int Render(const std::vector<std::string>& args, std::string& why) {
  if (args.size() != 3) {
    why = "render takes a library, a member name and a PNG file";
    return kExitBadInput;
  }
  const auto picture = FindPicture(args[0], args[1], why);
  if (!picture) return kExitBadInput;
  const std::vector<std::uint8_t> cells = ScreenWith(*picture);
  const linux_side::TextScreen screen{kScreenColumns, kScreenRows, cells};
  return linux_side::WriteTextScreenPng(args[2], screen, why) ? kExitOk : kExitBadInput;
}

}  // namespace

std::optional<PackSpec> ParsePackSpec(std::string_view text, std::string& why) {
  const std::size_t equals = text.find('=');
  const std::size_t colon = text.rfind(':');
  why = "bad picture '" + std::string(text) + "' (NAME=FILE:ROW,COL,WIDTH)";
  if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals)
    return std::nullopt;
  PackSpec spec;
  spec.name = std::string(text.substr(0, equals));
  spec.file = std::string(text.substr(equals + 1, colon - equals - 1));
  const std::string_view numbers = text.substr(colon + 1);
  const std::size_t comma1 = numbers.find(',');
  const std::size_t comma2 =
      comma1 == std::string_view::npos ? comma1 : numbers.find(',', comma1 + 1);
  if (spec.file.empty() || comma2 == std::string_view::npos ||
      !ParseNumber(numbers.substr(0, comma1), spec.row) ||
      !ParseNumber(numbers.substr(comma1 + 1, comma2 - comma1 - 1), spec.column) ||
      !ParseNumber(numbers.substr(comma2 + 1), spec.width))
    return std::nullopt;
  if (!lbr::IsValidMemberName(spec.name)) {
    why = "bad member name '" + spec.name + "' (1 to 8 characters, optional .EXT of 1 to 3)";
    return std::nullopt;
  }
  why.clear();
  return spec;
}

std::optional<lbr::CellPicture> LoadPicture(const PackSpec& spec, std::string& why) {
  std::vector<std::uint8_t> cells;
  if (!ReadRegularFile(spec.file, kMostCellBytes, cells, why)) return std::nullopt;
  const std::string label = spec.name + " (" + spec.file + ")";
  if (spec.width < 1 || spec.width > kScreenColumns || cells.empty() ||
      cells.size() % (kCellBytes * spec.width) != 0) {
    why = label + ": the file is not whole rows of " + std::to_string(spec.width) + " cells";
    return std::nullopt;
  }
  const std::size_t height = cells.size() / (kCellBytes * spec.width);
  if (spec.row < 1 || spec.column < 1 || height > kScreenRows ||
      spec.row + static_cast<int>(height) - 1 > kScreenRows ||
      spec.column + spec.width - 1 > kScreenColumns) {
    why = label + ": " + std::to_string(spec.width) + "x" + std::to_string(height) + " at row " +
          std::to_string(spec.row) + ", column " + std::to_string(spec.column) +
          " does not fit the 80x25 screen";
    return std::nullopt;
  }
  return lbr::CellPicture{static_cast<std::uint8_t>(spec.row),
                          static_cast<std::uint8_t>(spec.column), static_cast<std::uint8_t>(height),
                          static_cast<std::uint8_t>(spec.width), std::move(cells)};
}

std::optional<std::time_t> ParseDate(std::string_view text) {
  int year = 0, month = 0, day = 0;
  constexpr std::size_t kDateChars = 10, kFirstDash = 4, kSecondDash = 7;
  if (text.size() != kDateChars || text[kFirstDash] != '-' || text[kSecondDash] != '-' ||
      !ParseNumber(text.substr(0, kFirstDash), year) ||
      !ParseNumber(text.substr(kFirstDash + 1, 2), month) ||
      !ParseNumber(text.substr(kSecondDash + 1, 2), day))
    return std::nullopt;
  if (year < kFirstYear || year > kLastYear || month < 1 || month > kMonths || day < 1 ||
      day > kLastDay)
    return std::nullopt;
  std::tm when{};
  when.tm_year = year - kTmEpochYear;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = kNoonHour;
  when.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&when);
  if (stamp == static_cast<std::time_t>(-1) || when.tm_mday != day) return std::nullopt;
  return stamp;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool out_is_terminal) {
  std::string why;
  int code = kExitBadInput;
  const std::string command = args.empty() ? std::string() : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return kExitOk;
  }
  if (command == "--version") {
    out << kToolName << ' ' << ZQ5_VERSION << '\n';
    return kExitOk;
  }
  if (command == "list") {
    code = List(rest, out, why);
  } else if (command == "pack") {
    code = Pack(rest, why);
  } else if (command == "unpack") {
    code = Unpack(rest, out, why);
  } else if (command == "show") {
    code = Show(rest, out, out_is_terminal, why);
  } else if (command == "render") {
    code = Render(rest, why);
  } else if (command == "art") {
    code = Art(rest, out, why);
  } else {
    why = command.empty() ? "no command (try --help)"
                          : "unknown command '" + command + "' (try --help)";
  }
  if (code != kExitOk) err << kToolName << ": " << why << '\n';
  return code;
}

}  // namespace gfx
