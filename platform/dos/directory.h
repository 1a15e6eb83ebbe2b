// The current directory on the Linux file system, shared by the file
// services and load-and-execute. Private to DOS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dos::detail {

std::uint16_t DosErrorFromErrno(int err);
// A name as the program gives it stays inside the current directory: a
// directory part or an embedded NUL could make it reach elsewhere. 0, or
// the DOS error code for such a name.
std::uint16_t CheckName(std::string_view name);
// The Linux path of the current directory's entry whose name matches, case
// aside. An exact match wins; among several others the smallest name is
// taken, so the choice does not depend on the directory's order.
std::optional<std::string> FindInCurrentDirectory(std::string_view name);
// Adds name to MissingNames, unless it is there already.
void NoteMissing(std::string_view name);

}  // namespace dos::detail
