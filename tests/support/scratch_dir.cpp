/*
 * Makes a directory or moves the working directory in a constructor and undoes it in the
 * destructor, where errors go into an ignored error_code, since throwing there would end the
 * process.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace zq5_test {

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so pattern must be a writable buffer and
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;  // a test that failed half-way may leave it odd
  // Without its owner's rights back, remove_all could not empty the directory.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

InDirectory::InDirectory(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

InDirectory::~InDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace zq5_test
