// The LBR and packed-window format: name packing, CRC, the run-length
// encoder and decoder, and building and reading whole library images.
#include "lbr/lbr_format.h"

#include <algorithm>
#include <cassert>

namespace lbr {
namespace {

// Turns text-screen pictures into packed window blocks and back, and packs such blocks as members
// of a library image that it can also take apart. On the way in, EncodeWindow splits the cells
// into a character plane and an attribute plane, run-length encodes each through SplitIntoSegments
// and EncodeStream, and puts both behind one header; DecodeWindow pulls the two streams in step to
// rebuild the cells. BuildLibrary lays padded members after a directory whose entries carry their
// place and CRC, and ReadDirectory followed by MemberBytes finds them again. Refused input comes
// back as an empty vector or nullopt. The only shared state is a constant CRC table.
constexpr std::uint8_t kByteMask = 0xFF;
constexpr int kByteBits = 8;
constexpr char kDot = '.';
constexpr char kFirstPrintable = '!';
constexpr char kLastPrintable = '~';
constexpr std::uint16_t kCrcPolynomial = 0x1021;
constexpr std::uint16_t kCrcTopBit = 0x8000;
constexpr std::size_t kMaxCount = 0xFFFF;  // a stream's counts are 16-bit words

// Changes only a to z and ignores the locale, so a name packs to the same bytes on every host.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Text beyond the given limit is dropped, and bytes the text does not reach keep what they held,
// which is why PackName starts from a blank name.
void CopyInto(PackedName& packed, std::size_t at, std::string_view text, std::size_t most) {
  const std::size_t count = std::min(text.size(), most);
  for (std::size_t i = 0; i < count; ++i)
    packed[at + i] = static_cast<std::uint8_t>(UpperAscii(text[i]));
}

// The range starts just after the space, so blanks, which serve as padding in a packed name, are
// refused along with control characters. Bytes above 0x7F fail too, whether char is signed or not.
bool IsNameChar(char c) { return c >= kFirstPrintable && c <= kLastPrintable && c != kDot; }

// One stretch of a stream: either literal values or a run of one value.
struct Segment {
  bool run = false;
  std::size_t first = 0;   // index of its first value
  std::size_t length = 0;  // values it covers
};

// The segments cover the values in order without gaps, and two literal segments are never
// neighbours, though two runs may be. A stretch of 70000 equal values is cut at the count limit
// into 65535 and 4465.
std::vector<Segment> SplitIntoSegments(std::span<const std::uint8_t> values) {
  std::vector<Segment> segments;
  std::size_t i = 0;
  while (i < values.size()) {
    std::size_t same = 1;
    while (i + same < values.size() && values[i + same] == values[i] && same < kMaxCount) ++same;
    if (same >= kMinRunLength) {
      segments.push_back({true, i, same});
      i += same;
      continue;
    }
    // A stretch too short for a run joins the literals before it; a new literal segment opens only
    // at the start or after a run. EncodeStream relies on this alternation.
    if (segments.empty() || segments.back().run) segments.push_back({false, i, 0});
    segments.back().length += same;
    i += same;
  }
  return segments;
}

// The count of leading literals is kept apart from the bytes because it is stored in the window
// header, not in the stream.
struct EncodedStream {
  std::uint16_t head_literals = 0;
  std::vector<std::uint8_t> bytes;
};

void AppendWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & kByteMask));
  out.push_back(static_cast<std::uint8_t>(value >> kByteBits));
}

// Values are stored complemented, so 0x41 becomes 0xBE; the counts around them are not.
void AppendLiterals(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> values,
                    const Segment& segment) {
  for (std::size_t i = 0; i < segment.length; ++i)
    out.push_back(static_cast<std::uint8_t>(~values[segment.first + i]));
}

// Literals first (their count goes in the header), then each run as a
// record that announces the literals following it.
EncodedStream EncodeStream(std::span<const std::uint8_t> values) {
  const std::vector<Segment> segments = SplitIntoSegments(values);
  EncodedStream encoded;
  std::size_t s = 0;
  // A stream that opens with a run skips this and leaves the head count at 0, so its first byte
  // already belongs to a record.
  if (s < segments.size() && !segments[s].run) {
    encoded.head_literals = static_cast<std::uint16_t>(segments[s].length);
    AppendLiterals(encoded.bytes, values, segments[s]);
    ++s;
  }
  while (s < segments.size()) {
    const Segment& run = segments[s++];
    // Holds because the leading literals are consumed above and each pass takes the literals that
    // follow its run, so the next segment can only be a run.
    assert(run.run);
    const Segment* literals = (s < segments.size() && !segments[s].run) ? &segments[s++] : nullptr;
    // A record is the literal count, the complemented value and the run length, five bytes, then
    // the literals. A run of ten 0x20 followed by 0x41 0x42 0x43 gives 03 00 DF 0A 00 BE BD BC.
    AppendWord(encoded.bytes, static_cast<std::uint16_t>(literals ? literals->length : 0));
    encoded.bytes.push_back(static_cast<std::uint8_t>(~values[run.first]));
    AppendWord(encoded.bytes, static_cast<std::uint16_t>(run.length));
    if (literals) AppendLiterals(encoded.bytes, values, *literals);
  }
  return encoded;
}

void WriteEntry(std::uint8_t* at, std::uint8_t state, const PackedName& name, std::uint16_t index,
                std::uint16_t length, std::uint16_t crc, std::uint8_t pad) {
  at[entry::kStatus] = state;
  std::copy(name.begin(), name.end(), at + entry::kName);
  WriteWord(at + entry::kIndex, index);
  WriteWord(at + entry::kLength, length);
  WriteWord(at + entry::kCrc, crc);
  at[entry::kPadCount] = pad;
}

PackedName BlankName() {
  PackedName name;
  name.fill(kBlank);
  return name;
}

}  // namespace

// Cuts the name to its longest form before looking for the dot, then splits at the first dot and
// upper-cases both parts. Nothing is rejected here; an empty name packs to all blanks, the same
// name the directory's own entry carries.
PackedName PackName(std::string_view name) {
  name = name.substr(0, std::min(name.size(), kMaxNameChars));
  PackedName packed = BlankName();
  const std::size_t dot = name.find(kDot);
  if (dot == std::string_view::npos) {
    CopyInto(packed, 0, name, kNameBytes);
  } else {
    CopyInto(packed, 0, name.substr(0, dot), kNameBytes);
    CopyInto(packed, kNameBytes, name.substr(dot + 1), kExtensionBytes);
  }
  return packed;
}

// Lower case passes, since PackName raises it. A second dot ends up in the extension and fails the
// character test there, and a trailing dot with nothing after it is refused.
bool IsValidMemberName(std::string_view name) {
  const std::size_t dot = name.find(kDot);
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > kNameBytes) return false;
  if (dot != std::string_view::npos && (extension.empty() || extension.size() > kExtensionBytes))
    return false;
  return std::all_of(base.begin(), base.end(), IsNameChar) &&
         std::all_of(extension.begin(), extension.end(), IsNameChar);
}

// Only trailing blanks are removed, so a blank inside a name survives. The dot appears only when
// there is an extension.
std::string UnpackName(const PackedName& packed) {
  auto trimmed = [](std::string text) {
    while (!text.empty() && text.back() == static_cast<char>(kBlank)) text.pop_back();
    return text;
  };
  std::string base = trimmed(std::string(packed.begin(), packed.begin() + kNameBytes));
  std::string extension = trimmed(std::string(packed.begin() + kNameBytes, packed.end()));
  return extension.empty() ? base : base + kDot + extension;
}

namespace {

// The CRC of every byte value, so that a byte costs one lookup: the
// transfer program checks a kilobyte block this way while the line waits.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    // The byte enters at the top because this CRC works from the high bit down. Value 1 starts as
    // 0x0100, shifts seven times to 0x8000, and the eighth shift carries out, leaving 0x1021.
    auto crc = static_cast<std::uint16_t>(value << kByteBits);
    for (int bit = 0; bit < kByteBits; ++bit) {
      // The top bit has to be read before the shift, which discards it.
      const bool carry = (crc & kCrcTopBit) != 0;
      crc = static_cast<std::uint16_t>(crc << 1);
      if (carry) crc = static_cast<std::uint16_t>(crc ^ kCrcPolynomial);
    }
    table[value] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

// Passing the result for one piece as the starting value for the next gives the CRC of both
// joined; an empty span returns the starting value unchanged.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  for (std::uint8_t byte : bytes)
    crc = static_cast<std::uint16_t>((crc << kByteBits) ^
                                     kCrcTable[((crc >> kByteBits) ^ byte) & kByteMask]);
  return crc;
}

// Stores the low byte first, one byte at a time, so 0x1234 becomes 34 12 whatever the host's byte
// order or the address's alignment. The caller provides room for two bytes.
void WriteWord(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & kByteMask);
  at[1] = static_cast<std::uint8_t>(value >> kByteBits);
}

// Checks only that the header's bytes are present. The size field is returned as stored, and
// DecodeWindow compares it with the block.
std::optional<WindowHeader> ReadHeader(std::span<const std::uint8_t> block) {
  if (block.size() < window::kHeaderBytes) return std::nullopt;
  const std::uint8_t* at = block.data();
  WindowHeader header;
  header.size = ReadWord(at + window::kSize);
  header.row = at[window::kRow];
  header.column = at[window::kColumn];
  header.height = at[window::kHeight];
  header.width = at[window::kWidth];
  header.attribute_start = ReadWord(at + window::kAttributeStart);
  header.character_literals = ReadWord(at + window::kCharacterLiterals);
  header.attribute_literals = ReadWord(at + window::kAttributeLiterals);
  return header;
}

// An empty result means refusal: no cells, a cell array that does not match height times width, or
// an encoded block above the member limit.
std::vector<std::uint8_t> EncodeWindow(const CellPicture& picture) {
  const std::size_t cells = std::size_t{picture.height} * picture.width;
  if (cells == 0 || picture.cells.size() != cells * kCellBytes) return {};
  std::vector<std::uint8_t> characters(cells), attributes(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    characters[i] = picture.cells[kCellBytes * i];
    attributes[i] = picture.cells[kCellBytes * i + 1];
  }
  const EncodedStream chars = EncodeStream(characters);
  const EncodedStream attrs = EncodeStream(attributes);
  const std::size_t size = window::kHeaderBytes + chars.bytes.size() + attrs.bytes.size();
  if (size > kMaxMemberBytes) return {};

  std::vector<std::uint8_t> block(window::kHeaderBytes);
  WriteWord(&block[window::kSize], static_cast<std::uint16_t>(size));
  block[window::kRow] = picture.row;
  block[window::kColumn] = picture.column;
  block[window::kHeight] = picture.height;
  block[window::kWidth] = picture.width;
  // The start is counted from the header's last byte, hence the extra 1. With 20 character bytes
  // it stores 21, and the decoder's kHeaderBytes - 1 + 21 lands on kHeaderBytes + 20, just past
  // the characters.
  WriteWord(&block[window::kAttributeStart], static_cast<std::uint16_t>(chars.bytes.size() + 1));
  WriteWord(&block[window::kCharacterLiterals], chars.head_literals);
  WriteWord(&block[window::kAttributeLiterals], attrs.head_literals);
  block.insert(block.end(), chars.bytes.begin(), chars.bytes.end());
  block.insert(block.end(), attrs.bytes.begin(), attrs.bytes.end());
  return block;
}

// The block's own size word bounds both streams, so bytes after it are ignored. A window with zero
// height or width decodes to a picture without cells.
std::optional<CellPicture> DecodeWindow(std::span<const std::uint8_t> block) {
  const std::optional<WindowHeader> header = ReadHeader(block);
  if (!header || header->size < window::kHeaderBytes || header->size > block.size())
    return std::nullopt;
  const std::uint8_t* begin = block.data();
  const std::uint8_t* end = begin + header->size;
  // Clamping keeps the start pointer from passing the end; a start beyond the block leaves the
  // attribute stream empty.
  const std::size_t attribute_offset =
      std::min<std::size_t>(window::kHeaderBytes - 1 + header->attribute_start, header->size);
  StreamDecoder characters(begin + window::kHeaderBytes, end, header->character_literals);
  StreamDecoder attributes(begin + attribute_offset, end, header->attribute_literals);

  CellPicture picture{header->row, header->column, header->height, header->width, {}};
  const std::size_t cells = std::size_t{header->height} * header->width;
  picture.cells.resize(cells * kCellBytes);
  for (std::size_t i = 0; i < cells; ++i) {
    // Both streams advance one value per cell, and if either runs out the whole picture is dropped
    // rather than returned in part.
    if (!characters.Next(picture.cells[kCellBytes * i]) ||
        !attributes.Next(picture.cells[kCellBytes * i + 1]))
      return std::nullopt;
  }
  return picture;
}

// The extra entry is the directory's own, so even an empty library takes one sector. With four
// entries to a sector, 3 members need one sector and 4 need two.
std::uint16_t DirectorySectorsFor(std::size_t members) {
  const std::size_t entries = members + 1;
  return static_cast<std::uint16_t>((entries + kEntriesPerSector - 1) / kEntriesPerSector);
}

std::vector<std::uint8_t> BuildLibrary(std::span<const Member> members) {
  const std::uint16_t directory_sectors = DirectorySectorsFor(members.size());
  std::vector<std::uint8_t> file(directory_sectors * kSectorBytes, 0);
  const PackedName blank = BlankName();
  // Every slot is first marked unused, so those left over in the last directory sector read as
  // free entries.
  for (std::size_t e = 0; e < directory_sectors * kEntriesPerSector; ++e)
    WriteEntry(&file[e * kEntryBytes], status::kUnused, blank, 0, 0, 0, 0);

  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<std::uint8_t>& bytes = members[m].bytes;
    // The file is a whole number of sectors here, because the directory is and each member is
    // padded to one.
    const std::size_t index = file.size() / kSectorBytes;
    const std::size_t sectors = (bytes.size() + kSectorBytes - 1) / kSectorBytes;
    const std::size_t pad = sectors * kSectorBytes - bytes.size();
    file.insert(file.end(), bytes.begin(), bytes.end());
    file.insert(file.end(), pad, kPadByte);
    // Taken after both inserts, since either may move the buffer. The member's CRC therefore
    // covers its padding as well.
    const std::span<const std::uint8_t> stored(file.data() + index * kSectorBytes,
                                               sectors * kSectorBytes);
    WriteEntry(&file[(m + 1) * kEntryBytes], status::kActive, members[m].name,
               static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(sectors),
               Crc16(stored), static_cast<std::uint8_t>(pad));
  }
  // Entry 0's CRC covers the directory as it stands with that field zero.
  WriteEntry(file.data(), status::kActive, blank, 0, directory_sectors, 0, 0);
  const std::uint16_t directory_crc =
      Crc16(std::span<const std::uint8_t>(file.data(), directory_sectors * kSectorBytes));
  // Must come last: a later change to any directory byte would no longer match this CRC.
  WriteWord(&file[entry::kCrc], directory_crc);
  return file;
}

// The result is cut to 16 bits, so a pad larger than the stored length wraps: length 0 with pad 5
// gives 65531. MemberBytes measures that against the file.
std::uint32_t EntryInfo::size() const {
  return static_cast<std::uint16_t>(length * kSectorBytes - pad);
}

// Accepts a file whose first entry is active, has a blank name and gives a directory length that
// fits the file. CRCs are read but not compared, and unused entries are returned too, so callers
// look at the status.
std::optional<std::vector<EntryInfo>> ReadDirectory(std::span<const std::uint8_t> file) {
  if (file.size() < kEntryBytes || file[entry::kStatus] != status::kActive) return std::nullopt;
  if (!std::all_of(file.begin() + entry::kName, file.begin() + entry::kName + kPackedNameBytes,
                   [](std::uint8_t b) { return b == kBlank; }))
    return std::nullopt;
  const std::uint16_t sectors = ReadWord(&file[entry::kLength]);
  if (sectors == 0 || sectors > kMaxDirectorySectors) return std::nullopt;
  if (file.size() < sectors * kSectorBytes) return std::nullopt;

  std::vector<EntryInfo> entries;
  // Starts at 1 to leave out the directory's own entry; the number recorded is the slot's position
  // in the directory.
  for (std::size_t e = 1; e < sectors * kEntriesPerSector; ++e) {
    const std::uint8_t* at = &file[e * kEntryBytes];
    EntryInfo info;
    info.number = e;
    info.status = at[entry::kStatus];
    std::copy(at + entry::kName, at + entry::kName + kPackedNameBytes, info.name.begin());
    info.index = ReadWord(at + entry::kIndex);
    info.length = ReadWord(at + entry::kLength);
    info.crc = ReadWord(at + entry::kCrc);
    info.pad = at[entry::kPadCount];
    entries.push_back(info);
  }
  return entries;
}

// The span is a view into the file, without the padding, and is valid only as long as the file's
// bytes are.
std::optional<std::span<const std::uint8_t>> MemberBytes(std::span<const std::uint8_t> file,
                                                         const EntryInfo& info) {
  const std::size_t position = std::size_t{info.index} * kSectorBytes;
  // The position is tested first so that the subtraction cannot wrap below zero.
  if (position > file.size() || file.size() - position < info.size()) return std::nullopt;
  return file.subspan(position, info.size());
}

}  // namespace lbr
