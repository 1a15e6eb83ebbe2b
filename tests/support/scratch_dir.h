// Scratch directories for tests: a directory of a test's own, removed with
// all it holds when the test is done, and the working directory moved into
// one for a while.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zq5_test {

class ScratchDir {
 public:
  // A new, empty directory under the system's temporary directory, its
  // name beginning with prefix. A directory that cannot be made throws,
  // which fails the test that asked for it.
  explicit ScratchDir(std::string_view prefix = "zq5-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name inside it, as a string for the APIs that take one.
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The process's working directory is dir while this lives, and then the
// one it was before.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace zq5_test
