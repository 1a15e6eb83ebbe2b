// The picture library: opens an LBR library file and reads its directory
// into a heap block, finds a member by name, reads a member into a second
// heap block as a PackedWindow, and draws that window straight into text
// video memory at the position stored in it, waiting for retrace on a CGA.
//
// All file access goes through DOS (open mode 2), all memory through the DOS
// heap, each allocation checked against the largest free block first. Nothing
// here prints or throws: LibraryStatus says why the last operation failed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lbr/lbr_format.h"
#include "platform/dos/dos.h"

// LibraryStatus values besides 0 and the I/O codes.
namespace library_status {
inline constexpr std::int16_t kOk = 0;
inline constexpr std::int16_t kNotEnoughMemory = -1;
inline constexpr std::int16_t kNotALibrary = -3;
inline constexpr std::int16_t kDamagedMember = -6;
inline constexpr std::int16_t kShortRead = 100;    // a read gave fewer bytes than asked for
inline constexpr std::int16_t kFileNotOpen = 103;  // closing a file that is not open
}  // namespace library_status

// Why the last open, read or close failed; 0 after a success.
extern std::int16_t LibraryStatus;

// An open library (file and directory image) or a failed one (neither).
struct PictureLibrary {
  bool FileOpen = false;
  dos::FileHandle Handle = 0;
  std::uint8_t* Directory = nullptr;  // S * 128 bytes, entry 0 first; null when failed
  std::uint16_t DirectoryBytes = 0;
};

// One packed window as read from the library: a heap block whose first word
// is its size. Null stands for "none".
using PackedWindow = std::uint8_t*;

// Back to the state at program load: LibraryStatus 0.
void ResetPictures();

// Opens the library file (its name cut to 255 characters) and reads its
// directory; the result is failed when LibraryStatus is not 0.
PictureLibrary OpenPictureLibrary(std::string_view file_name);
// The 11-byte packed form of a name of up to 12 characters.
lbr::PackedName PackMemberName(std::string_view name);
// The number of the first active entry whose name matches, 0 when none does;
// the scan stays inside the image given.
std::uint16_t FindMember(std::span<const std::uint8_t> directory, std::string_view name);
// Reads the member of entry 1 to 255 into a block of its exact size; null
// (LibraryStatus says why) when it cannot be read or is damaged.
PackedWindow ReadMember(PictureLibrary& library, std::uint8_t entry_number);
// The named member as a window, or null: when the name is absent LibraryStatus keeps its value.
PackedWindow ReadPackedWindow(PictureLibrary& library, std::string_view name);
// Releases the window's block and sets the reference to null; null is accepted.
void FreePackedWindow(PackedWindow& window);
// Closes the file (LibraryStatus from the close, 103 when it was not open)
// and releases the directory image.
void ClosePictureLibrary(PictureLibrary& library);

// Draws the window at its stored position into the kit's VideoSegment,
// clipped to the screen; null, an empty window or a block shorter than its
// header draws nothing, and a damaged block draws what decodes and no more.
void DrawPackedWindow(const std::uint8_t* window);
