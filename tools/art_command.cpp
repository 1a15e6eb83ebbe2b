// The art command: the file read and cut at its SAUCE record, the record's
// width, iCE colours, letter spacing and aspect ratio taken unless the
// options say otherwise, the art drawn by the emulator and written as an
// indexed PNG in the VGA font.
#include "tools/art_command.h"

#include <charconv>
#include <cstdio>
#include <ostream>

#include "platform/linux/terminal/cp437.h"
#include "tools/art_render.h"
#include "tools/gfx_tool.h"

namespace gfx {
namespace {

// The trailing '=' is part of the prefix, so "--columns" without it is reported as an unknown
// option.
constexpr std::string_view kColumnsOption = "--columns=";
constexpr std::size_t kDateDigits = 8, kYearDigits = 4, kMonthDigits = 2;

// Takes plain decimal only. from_chars skips no spaces and accepts no plus sign, and empty or
// overflowing text gives an error. columns may already be overwritten when this returns false, so
// the caller must drop it.
bool ParseColumns(std::string_view text, int& columns) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, columns);
  // at == end refuses trailing text: "100x" parses as 100 but stops at the x. The lower bound also
  // refuses 0, which ArtOptions keeps for "no width given".
  return error == std::errc{} && at == end && columns >= kArtDefaultColumns &&
         columns <= kArtMostColumns;
}

// CP437 text as UTF-8: control bytes become their glyphs, so that a record
// can never send the user's terminal a control sequence.
std::string Readable(std::string_view cp437) {
  std::string text;
  // Where char is signed, bytes from 128 up would be negative; the cast keeps them at 128 to 255.
  for (const char ch : cp437) text += linux_side::Cp437ToUtf8(static_cast<std::uint8_t>(ch));
  return text;
}

// "19960131" becomes "1996-01-31". Only the length and the digits are checked, not the month or
// day.
std::string DateText(const std::string& date) {
  const bool digits =
      date.size() == kDateDigits && date.find_first_not_of("0123456789") == std::string::npos;
  // Anything else may hold control bytes, so it goes through Readable; eight digits need no
  // conversion.
  if (!digits) return Readable(date);
  return date.substr(0, kYearDigits) + "-" + date.substr(kYearDigits, kMonthDigits) + "-" +
         date.substr(kYearDigits + kMonthDigits);
}

std::string FlagsText(const sauce::Record& record) {
  std::string text;
  const auto add = [&text](std::string_view what) {
    // The separator goes in only once text holds something, as in "iCE colours, 9-pixel letters".
    text += (text.empty() ? "" : ", ") + std::string(what);
  };
  if (record.IceColours()) add("iCE colours");
  if (record.Spacing() == sauce::LetterSpacing::kEight) add("8-pixel letters");
  if (record.Spacing() == sauce::LetterSpacing::kNine) add("9-pixel letters");
  if (record.Aspect() == sauce::AspectRatio::kLegacy) add("legacy aspect ratio");
  if (record.Aspect() == sauce::AspectRatio::kSquare) add("square pixels");
  return text.empty() ? "none" : text;
}

void PrintRecord(const sauce::Record& record, std::ostream& out) {
  out << "Title:    " << Readable(record.title) << '\n'
      << "Author:   " << Readable(record.author) << '\n'
      << "Group:    " << Readable(record.group) << '\n'
      << "Date:     " << DateText(record.date) << '\n'
      << "Size:     " << record.file_size << " bytes\n"
      << "Type:     data " << int{record.data_type} << ", file " << int{record.file_type} << '\n';
  // A width of 0 means the record gives none, and the row count is then left out with it.
  if (record.Columns() != 0)
    out << "Columns:  " << record.Columns() << '\n' << "Rows:     " << record.info[1] << '\n';
  out << "Flags:    " << FlagsText(record) << '\n';
  if (!record.font.empty()) out << "Font:     " << Readable(record.font) << '\n';
  for (const std::string& comment : record.comments)
    out << "Comment:  " << Readable(comment) << '\n';
}

// A file without a record is still a success; only a wrong file count or a failed read gives
// kExitBadInput. The drawing options have no effect here.
int Info(const ArtOptions& options, std::ostream& out, std::string& why) {
  if (options.files.size() != 1) {
    why = "art --info takes one file";
    return kExitBadInput;
  }
  const auto file = ReadArtFile(options.files[0], why);
  if (!file) return kExitBadInput;
  if (file->record)
    PrintRecord(*file->record, out);
  else
    out << options.files[0] << ": no SAUCE record\n";
  return kExitOk;
}

int Picture(const ArtOptions& options, std::string& why) {
  if (options.files.size() != 2) {
    why = "art takes an ANSI file and a PNG file";
    return kExitBadInput;
  }
  // Columns of 0 lets WriteArtPng take the record's width. The two flags are ORed with the
  // record's, so they can switch a feature on but never off.
  const ArtStyle style{options.columns, options.ice, options.nine_dots};
  return WriteArtPng(options.files[0], options.files[1], style, why) ? kExitOk : kExitBadInput;
}

}  // namespace

// Options and files may mix in any order, and the last --columns wins. The number of files is left
// to Info and Picture, which need different counts.
std::optional<ArtOptions> ParseArtOptions(const std::vector<std::string>& args, std::string& why) {
  ArtOptions options;
  bool only_files = false;
  for (const std::string& arg : args) {
    // A lone "-" counts as a file name, as does everything after "--": "-- --ice" names a file
    // called "--ice".
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.push_back(arg);
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "--info") {
      options.info = true;
    } else if (arg == "--ice") {
      options.ice = true;
    } else if (arg == "--9") {
      options.nine_dots = true;
    } else if (arg.starts_with(kColumnsOption)) {
      if (!ParseColumns(std::string_view(arg).substr(kColumnsOption.size()), options.columns)) {
        why = "bad " + arg + " (" + std::to_string(kArtDefaultColumns) + " to " +
              std::to_string(kArtMostColumns) + ")";
        return std::nullopt;
      }
    } else {
      why = "art: unknown option '" + arg + "' (try --help)";
      return std::nullopt;
    }
  }
  return options;
}

int Art(const std::vector<std::string>& args, std::ostream& out, std::string& why) {
  const auto options = ParseArtOptions(args, why);
  if (!options) return kExitBadInput;
  return options->info ? Info(*options, out, why) : Picture(*options, why);
}

}  // namespace gfx
