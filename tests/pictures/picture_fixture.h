// What the picture tests share: a fresh machine, heap and kit in a scratch
// directory of their own, and small builders for library files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
#include "platform/machine/video.h"
#include "tests/support/reset.h"
#include "tests/support/scratch_dir.h"

namespace picture_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kUntouched = 0xEE;  // what video memory holds before a draw
using machine::video::kCellBytes;
inline constexpr int kColumns = 80;
inline constexpr int kRows = 25;

// A library image built entry by entry, for directories a writer would
// never make.
class LibraryImage {
 public:
  explicit LibraryImage(std::uint16_t directory_sectors, std::size_t total_sectors = 0)
      : bytes_(std::max<std::size_t>(directory_sectors, total_sectors) * lbr::kSectorBytes, 0) {
    for (std::size_t e = 0; e < std::size_t{directory_sectors} * lbr::kEntriesPerSector; ++e)
      bytes_[e * lbr::kEntryBytes] = lbr::status::kUnused;
    SetEntry(0, lbr::status::kActive, "           ", 0, directory_sectors, 0);
  }
  // name11 is the 11 bytes of the entry's name and extension, as they stand.
  LibraryImage& SetEntry(std::size_t number, std::uint8_t status, const std::string& name11,
                         std::uint16_t index, std::uint16_t length, std::uint8_t pad) {
    std::uint8_t* at = &bytes_[number * lbr::kEntryBytes];
    at[lbr::entry::kStatus] = status;
    std::copy(name11.begin(), name11.end(), at + lbr::entry::kName);
    lbr::WriteWord(at + lbr::entry::kIndex, index);
    lbr::WriteWord(at + lbr::entry::kLength, length);
    at[lbr::entry::kPadCount] = pad;
    return *this;
  }
  // A member of `size` bytes at `sector` whose first word is `first_word`
  // and whose third byte tells which member it is; the file grows to hold
  // at least its first word.
  LibraryImage& PutMember(std::size_t sector, std::size_t size, std::uint16_t first_word,
                          std::uint8_t marker) {
    const std::size_t at = sector * lbr::kSectorBytes;
    const std::size_t end = at + std::max<std::size_t>(size, sizeof first_word);
    if (bytes_.size() < end) bytes_.resize(end, 0);
    lbr::WriteWord(&bytes_[at], first_word);
    if (size > 2) bytes_[at + 2] = marker;
    return *this;
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

inline void WriteFile(const std::string& name, const Bytes& bytes, bool read_only = false) {
  {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  if (read_only) ::chmod(name.c_str(), S_IRUSR | S_IRGRP | S_IROTH);
}

// A machine with no thread and a virtual clock, the DOS heap, the kit, and
// a scratch directory as the current directory.
class PictureFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(const machine::MachineConfig& config,
             std::uint32_t heap_bytes = dos::kDefaultHeapBytes) {
    scratch_ = std::make_unique<zq5_test::ScratchDir>("zq5pic");
    in_scratch_ = std::make_unique<zq5_test::InDirectory>(scratch_->path());
    program_ = std::make_unique<zq5_test::ProgramOnMachine>(config, heap_bytes);
    crt::InitKit();
  }
  void Restart(const machine::MachineConfig& config,
               std::uint32_t heap_bytes = dos::kDefaultHeapBytes) {
    Stop();
    Start(config, heap_bytes);
  }
  void Stop() {
    if (!program_) return;
    program_.reset();
    in_scratch_.reset();
    scratch_.reset();
  }

  std::span<std::uint8_t> Video() { return machine().video().Buffer(crt::VideoSegment); }
  void FillVideo(std::uint8_t value = kUntouched) {
    std::span<std::uint8_t> video = Video();
    std::fill(video.begin(), video.end(), value);
  }
  machine::Machine& machine() { return program_->machine(); }

 private:
  std::unique_ptr<zq5_test::ProgramOnMachine> program_;
  std::unique_ptr<zq5_test::ScratchDir> scratch_;
  std::unique_ptr<zq5_test::InDirectory> in_scratch_;
};

}  // namespace picture_test
