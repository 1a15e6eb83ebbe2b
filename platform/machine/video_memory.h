// Text-mode video memory as the CPU sees it: where the adapters' memory
// lies, the layout of a text cell, the CGA status port with its retrace
// bits and the BIOS's text modes. The video adapter itself is video.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine/cpu.h"

namespace machine::video {
inline constexpr std::uint16_t kMonoSegment = 0xB000;
inline constexpr std::uint16_t kColourSegment = 0xB800;
inline constexpr std::uint16_t kShadowSegment = 0xA000;  // the multitasker's buffer
inline constexpr IoPort kCgaStatusPort = 0x3DA;
inline constexpr std::size_t kParagraphBytes = 16;
// A text cell in video memory: its character byte, then its attribute byte.
inline constexpr std::size_t kCellBytes = 2;
namespace status {                              // CGA status register bits
inline constexpr std::uint8_t kRetrace = 0x01;  // horizontal or vertical retrace
inline constexpr std::uint8_t kVerticalRetrace = 0x08;
}  // namespace status
inline constexpr std::uint8_t kMode40Mono = 0, kMode40Colour = 1, kMode80Mono = 2,
                              kMode80Colour = 3, kModeMonochrome = 7;
}  // namespace machine::video
