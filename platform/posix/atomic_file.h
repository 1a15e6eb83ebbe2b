// platform/posix is the project's one toolbox of POSIX helpers: small
// pieces of Linux system-call work (files, descriptors, signals) that the
// DOS layer, the Linux side of the PC and the separate programs would each
// otherwise write again. It depends on nothing else of the project.
//
// This file: replacing a file in one step, as cp replaces one. The new
// bytes go to a temporary file in the directory of the file that is
// replaced (a symbolic link's target, the link itself left alone) and are
// renamed over it, so a reader sees the old file or the new one, never a
// part, and a failure leaves the old file as it was and no temporary file
// behind.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace posix {

// Replaces the file that path names with bytes. Links are followed, and a
// link that points nowhere creates the file it names. The new file keeps
// the old one's permission bits (a new one gets 0666 less the umask); a
// file the user may not write, or one with no write bit at all, is
// refused, as is anything but a regular file. stamp, when given, becomes
// the file's access and change time. On failure why says what failed, in
// words that name the file ("cannot write LIB.GFX: Permission denied").
//
// The temporary file is named ".NAME.XXXXXX" beside the file NAME.
// Temporary files of that exact pattern that an earlier run left behind
// (killed during its write) are removed first: only regular files of this
// user, with no other link, last changed long enough ago that no
// replacement can still be under way.
bool ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes,
                 std::optional<std::time_t> stamp, std::string& why);

// True when name is one of the temporary names ReplaceFile uses for a file
// named target (both without a directory).
bool IsTemporaryName(std::string_view name, std::string_view target);

}  // namespace posix
