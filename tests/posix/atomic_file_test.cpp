// Replacing a file in one step: the bytes, the permissions, links, refusals,
// and what is left in the directory afterwards.
#include "platform/posix/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const Bytes kOld{'o', 'l', 'd'};
// At 1000 bytes this is well past the 100-byte limit that the file-size test sets, so the same
// content serves for the write that has to fail.
const Bytes kNew(1000, 'n');

// Runs each test in a directory of its own, as the current directory.
class InDirectory : public testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template has to be a writable array. The old current
  // directory is saved before the move so that TearDown can go back to it.
  void SetUp() override {
    char name[] = "/tmp/zq5-posix-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    // Removing the tree needs read, write and search permission on the directory, so the owner's
    // bits are put back first in case a test took them away.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are out before
  // chmod. Setting the mode last makes it exact whatever the umask, and lets a file be filled and
  // then made read-only.
  static void Write(const std::string& name, const Bytes& bytes, mode_t mode = 0644) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(::chmod(name.c_str(), mode), 0);
  }
  static Bytes Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Dot files are listed too, so a leftover temporary file shows up here. Directory order is
  // unspecified, hence the sort before comparing.
  static std::vector<std::string> Files(const std::string& where = ".") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(where))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // lstat reports a link itself and not its target. The result still holds the file type bits, so
  // callers mask with 07777 to compare permissions alone.
  static mode_t ModeOf(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::lstat(name.c_str(), &info), 0) << name;
    return info.st_mode;
  }
  static void Backdate(const std::string& name, std::time_t seconds) {
    const fs::file_time_type then = fs::last_write_time(name) - std::chrono::seconds(seconds);
    fs::last_write_time(name, then);
  }
  fs::path dir_, old_;
};

TEST_F(InDirectory, ReplacesTheFileKeepingItsPermissionsAndLeavesNoOther) {
  // 0640 differs from the helper's default 0644, so a new file created with that usual mode would
  // not pass.
  Write("ZQ5TERM.GFX", kOld, 0640);
  std::string why;
  ASSERT_TRUE(posix::ReplaceFile("ZQ5TERM.GFX", kNew, std::nullopt, why)) << why;
  EXPECT_EQ(Read("ZQ5TERM.GFX"), kNew);
  EXPECT_EQ(ModeOf("ZQ5TERM.GFX") & 07777, 0640u);
  EXPECT_EQ(Files(), std::vector<std::string>{"ZQ5TERM.GFX"});
}

TEST_F(InDirectory, ALinkStaysALinkAndItsTargetInAnotherDirectoryIsReplaced) {
  fs::create_directory("real");
  Write("real/LIB.GFX", kOld);
  fs::create_symlink("real/LIB.GFX", "ZQ5TERM.GFX");
  std::string why;
  ASSERT_TRUE(posix::ReplaceFile("ZQ5TERM.GFX", kNew, std::nullopt, why)) << why;
  EXPECT_TRUE(S_ISLNK(ModeOf("ZQ5TERM.GFX")));
  EXPECT_EQ(Read("real/LIB.GFX"), kNew);
  // The listing is of the target's directory, so a temporary file left beside the target would
  // fail this.
  EXPECT_EQ(Files("real"), std::vector<std::string>{"LIB.GFX"});
}

struct RefusalCase {
  std::string name;
  mode_t mode;
  std::string why;
};

class Refusals : public InDirectory, public testing::WithParamInterface<RefusalCase> {};

// A read-only file is refused for root too, as DOS refuses one.
TEST_P(Refusals, LeaveTheOldFileAsItWas) {
  Write("ZQ5TERM.GFX", kOld, GetParam().mode);
  std::string why;
  EXPECT_FALSE(posix::ReplaceFile("ZQ5TERM.GFX", kNew, std::nullopt, why));
  EXPECT_EQ(why, GetParam().why);
  EXPECT_EQ(Read("ZQ5TERM.GFX"), kOld);
  EXPECT_EQ(ModeOf("ZQ5TERM.GFX") & 07777, GetParam().mode);
  EXPECT_EQ(Files(), std::vector<std::string>{"ZQ5TERM.GFX"});
}

// Each case's name becomes the end of its test's name, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, Refusals,
    testing::Values(RefusalCase{"ReadOnly", 0444, "cannot write ZQ5TERM.GFX: Permission denied"},
                    RefusalCase{"NoBitsAtAll", 0, "cannot write ZQ5TERM.GFX: Permission denied"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(InDirectory, ADirectoryInTheFilesPlaceIsRefused) {
  fs::create_directory("ZQ5TERM.GFX");
  std::string why;
  EXPECT_FALSE(posix::ReplaceFile("ZQ5TERM.GFX", kNew, std::nullopt, why));
  EXPECT_EQ(why, "cannot write ZQ5TERM.GFX: not a regular file");
  EXPECT_EQ(Files(), std::vector<std::string>{"ZQ5TERM.GFX"});
}

// Past a file-size limit (with SIGXFSZ ignored, as the programs do) the
// write fails and the temporary file goes with it. In a child process, so
// that the limit stays there.
TEST_F(InDirectory, AWritePastTheFileSizeLimitLeavesNoTemporaryFile) {
  Write("ZQ5TERM.GFX", kOld);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The signal's default action would kill the child before the write could return its error.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string why;
    // The child reports only through its exit code. It leaves with _exit, so it never reaches
    // TearDown, which would delete the directory the parent still checks.
    const bool ok = posix::ReplaceFile("ZQ5TERM.GFX", kNew, std::nullopt, why);
    ::_exit(!ok && why == "cannot write ZQ5TERM.GFX: File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Read("ZQ5TERM.GFX"), kOld);
  EXPECT_EQ(Files(), std::vector<std::string>{"ZQ5TERM.GFX"});
}

// What a killed run left is cleared; what may be another run's, or is not
// ours at all, stays.
TEST_F(InDirectory, StaleTemporaryFilesOfOurPatternAreRemoved) {
  Write("ZQ5TERM.GFX", kOld);
  // Each name misses for one reason: too recent, three characters at the end, a hyphen among the
  // six, another file's name, no leading dot. All but the first are made an hour old, so youth is
  // not what saves them.
  const std::vector<std::string> kept = {".ZQ5TERM.GFX.Fresh1", ".ZQ5TERM.GFX.old",
                                         ".ZQ5TERM.GFX.ab-123", ".OTHER.GFX.Abc123",
                                         "ZQ5TERM.GFX.Abc123"};
  for (const std::string& name : kept) {
    Write(name, kOld, 0600);
    if (name != ".ZQ5TERM.GFX.Fresh1") Backdate(name, 3600);
  }
  // This one has both the right name and the age, so it alone is absent from the expected list.
  Write(".ZQ5TERM.GFX.Abc123", kOld, 0600);
  Backdate(".ZQ5TERM.GFX.Abc123", 3600);
  // A link of that name is not a file of ours.
  fs::create_symlink("ZQ5TERM.GFX", ".ZQ5TERM.GFX.Link12");
  std::string why;
  ASSERT_TRUE(posix::ReplaceFile("ZQ5TERM.GFX", kNew, std::nullopt, why)) << why;
  std::vector<std::string> expected = kept;
  expected.push_back(".ZQ5TERM.GFX.Link12");
  expected.push_back("ZQ5TERM.GFX");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
}

TEST(TemporaryName, IsOnlyOurExactPattern) {
  EXPECT_TRUE(posix::IsTemporaryName(".ZQ5TERM.GFX.aZ09xy", "ZQ5TERM.GFX"));
  // In turn: five characters, seven, a dot among the six, no leading dot, the name in lower case,
  // and an X where the second dot belongs.
  for (const char* other : {".ZQ5TERM.GFX.aZ09x", ".ZQ5TERM.GFX.aZ09xyz", ".ZQ5TERM.GFX.aZ0.xy",
                            "ZQ5TERM.GFX.aZ09xy", ".zq5term.gfx.aZ09xy", ".ZQ5TERM.GFXXaZ09xy"})
    EXPECT_FALSE(posix::IsTemporaryName(other, "ZQ5TERM.GFX")) << other;
}

}  // namespace
