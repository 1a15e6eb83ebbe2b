// Any bytes as a picture library, and any bytes as a packed window: open,
// find, read and draw must stay inside their blocks and the video buffer,
// and every heap block must come back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"

namespace {

constexpr const char* kLibrary = "FUZZ.GFX";
constexpr std::size_t kNamesFromDirectory = 8;

void StartOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  std::string scratch = (std::filesystem::temp_directory_path() / "zq5fuzz.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) std::abort();
  std::filesystem::current_path(scratch);
  static machine::Machine pc;
  dos::ResetMemory();
  crt::InitKit();
}

void ReadAndDraw(PictureLibrary& library, const std::string& name) {
  PackedWindow window = ReadPackedWindow(library, name);
  DrawPackedWindow(window);
  FreePackedWindow(window);
}

// The names the library's own entries hold, so that members are found.
std::vector<std::string> NamesIn(const PictureLibrary& library) {
  std::vector<std::string> names;
  for (std::size_t e = 1; e <= kNamesFromDirectory; ++e) {
    const std::size_t at = e * lbr::kEntryBytes + lbr::entry::kName;
    if (at + lbr::kPackedNameBytes > library.DirectoryBytes) break;
    lbr::PackedName packed;
    std::copy(library.Directory + at, library.Directory + at + packed.size(), packed.begin());
    names.push_back(lbr::UnpackName(packed));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StartOnce();
  const std::uint32_t free_before = dos::MemAvail();
  {
    std::ofstream out(kLibrary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PictureLibrary library = OpenPictureLibrary(kLibrary);
  for (const std::string& name : NamesIn(library)) ReadAndDraw(library, name);
  ReadAndDraw(library, "A");
  ClosePictureLibrary(library);
  if (dos::MemAvail() != free_before) std::abort();  // a block was not released

  // The same bytes as a window block, with its size word made true as the
  // library's read would have checked it.
  if (size >= sizeof(std::uint16_t) && size <= lbr::kMaxMemberBytes) {
    std::vector<std::uint8_t> block(data, data + size);
    lbr::WriteWord(block.data(), static_cast<std::uint16_t>(size));
    DrawPackedWindow(block.data());
  }
  return 0;
}
