// Taking a device alone: the lock file's text as other serial programs
// write it, a lock directory made here (so that a live, a dead and a
// garbled owner can be set up), and flock() and exclusive mode on a pty
// standing for the device.
#include "platform/linux/lines/device_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/fd.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using linux_side::lock::LockFile;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What the other serial programs write: the PID in ten columns.
std::string LockText(pid_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// A process number that nobody has: a child that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(LockFileText, ProcessNumberAsProgramsWriteIt) {
  const std::int32_t binary = 4321;
  std::string binary_text(sizeof binary, '\0');
  std::memcpy(binary_text.data(), &binary, sizeof binary);
  struct Row {
    std::string text;
    std::optional<pid_t> pid;
  };
  const Row rows[] = {
      {"      1234\n", 1234},  // HDB UUCP, as picocom and minicom write it
      {"1234", 1234},          // four ASCII digits are read as ASCII, not binary
      {"77\r\n", 77},
      {binary_text, 4321},  // the old binary form
      {"", std::nullopt},
      {"garbage\n", std::nullopt},
      {"12ab\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"         0\n", std::nullopt},
      {"99999999999999\n", std::nullopt},
      {"12 34\n", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::lock::LockFilePid(row.text), row.pid) << '"' << row.text << '"';
  }
}

TEST(LockFileText, NameIsThatOfTheDeviceALinkLeadsTo) {
  EXPECT_EQ(linux_side::lock::LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
  EXPECT_EQ(linux_side::lock::LockFileName("ttyS1"), "LCK..ttyS1");
  // A device in a directory under /dev, as the other serial programs name it.
  EXPECT_EQ(linux_side::lock::LockFileName("/dev/pts/4"), "LCK..pts_4");
  EXPECT_EQ(linux_side::lock::LockFileName("/dev/usb/tts/0"), "LCK..usb_tts_0");
  const fs::path link = fs::temp_directory_path() / ("zq5-lock-link-" + std::to_string(::getpid()));
  fs::create_symlink("/dev/null", link);
  EXPECT_EQ(linux_side::lock::LockFileName(link), "LCK..null");
  fs::remove(link);
}

class LockDirectoryTest : public testing::Test {
 protected:
  std::optional<LockFile> Take(std::string& why) {
    return LockFile::Take("/dev/ttyZQ5", {dir_.string()}, why);
  }
  zq5_test::ScratchDir scratch_{"zq5-lock-test"};
  const fs::path dir_ = scratch_.path();
  const fs::path lock_path_ = dir_ / "LCK..ttyZQ5";
};

TEST_F(LockDirectoryTest, WritesOurNumberAndRemovesItWhenReleased) {
  std::string why;
  {
    auto lock = Take(why);
    ASSERT_TRUE(lock) << why;
    EXPECT_EQ(lock->path(), lock_path_.string());
    EXPECT_EQ(ReadFile(lock_path_), LockText(::getpid()));
    // Only the lock file is left in the directory: no temporary behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
  EXPECT_FALSE(fs::exists(lock_path_));
}

TEST_F(LockDirectoryTest, LiveOwnerRefusesGarbageRefusesDeadOwnerIsTakenOver) {
  struct Row {
    const char* what;
    std::string text;
    bool taken;
    std::string reason;
  };
  const Row rows[] = {
      {"a live process", LockText(1), false, "in use by process 1"},
      {"a dead process", LockText(DeadPid()), true, ""},
      {"garbage", "not a number\n", false,
       "locked (" + lock_path_.string() + " holds no process number)"},
      {"an empty file", "", false, "locked (" + lock_path_.string() + " holds no process number)"},
  };
  for (const Row& row : rows) {
    WriteFile(lock_path_, row.text);
    std::string why;
    auto lock = Take(why);
    EXPECT_EQ(lock.has_value(), row.taken) << row.what;
    EXPECT_EQ(why, row.reason) << row.what;
    if (row.taken) {
      EXPECT_EQ(ReadFile(lock_path_), LockText(::getpid())) << row.what;
    } else {
      EXPECT_EQ(ReadFile(lock_path_), row.text) << row.what << ": another's file stays as it was";
    }
    lock.reset();
    fs::remove(lock_path_);
  }
}

TEST_F(LockDirectoryTest, ReleaseLeavesAFileThatIsNoLongerOurs) {
  std::string why;
  auto lock = Take(why);
  ASSERT_TRUE(lock) << why;
  WriteFile(lock_path_, LockText(1));
  lock.reset();
  EXPECT_EQ(ReadFile(lock_path_), LockText(1));
}

TEST_F(LockDirectoryTest, WithoutAWritableDirectoryTheDeviceIsStillTaken) {
  // Root may write anywhere, so "not writable" is a directory where no
  // file can be made whoever asks (/proc), or one that does not exist.
  for (const std::string& dir : {std::string("/proc"), (dir_ / "missing").string()}) {
    std::string why;
    auto lock = LockFile::Take("/dev/ttyZQ5", {dir}, why);
    ASSERT_TRUE(lock) << dir << ": " << why;
    EXPECT_TRUE(lock->path().empty()) << dir;
  }
}

TEST_F(LockDirectoryTest, LiveOwnerInAnyDirectoryIsHonoured) {
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  WriteFile(other / "LCK..ttyZQ5", LockText(1));
  // Behind one that cannot be written, and behind one where ours would go.
  for (const std::string& first : {std::string("/proc"), dir_.string()}) {
    std::string why;
    EXPECT_FALSE(LockFile::Take("/dev/ttyZQ5", {first, other.string()}, why)) << first;
    EXPECT_EQ(why, "in use by process 1") << first;
    EXPECT_FALSE(fs::exists(lock_path_)) << first;
  }
}

class DeviceTakenTest : public testing::Test {
 protected:
  void SetUp() override {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    master_.Reset(master);
    slave_.Reset(slave);
    path_ = name;
  }
  posix::UniqueFd master_, slave_;
  std::string path_;
};

TEST_F(DeviceTakenTest, FlockOfAnotherIsRefusedWithItsHolder) {
  posix::UniqueFd holder(::open(path_.c_str(), O_RDWR | O_NOCTTY));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(linux_side::lock::FlockHolder(holder.get()), ::getpid());
  std::string why;
  EXPECT_FALSE(linux_side::lock::TakeDevice(slave_.get(), why));
  EXPECT_EQ(why, "in use by process " + std::to_string(::getpid()));
}

TEST_F(DeviceTakenTest, TakenDeviceRefusesAnotherFlockUntilClosed) {
  {
    posix::UniqueFd ours(::open(path_.c_str(), O_RDWR | O_NOCTTY));
    std::string why;
    ASSERT_TRUE(linux_side::lock::TakeDevice(ours.get(), why)) << why;
    posix::UniqueFd other(::open(path_.c_str(), O_RDWR | O_NOCTTY));  // root passes TIOCEXCL
    ASSERT_TRUE(other.valid());
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    linux_side::lock::ReleaseDevice(ours.get());
  }
  EXPECT_EQ(::flock(slave_.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(DeviceTakenTest, ExclusiveModeRefusesOthersOpens) {
  // The kernel lets root through exclusive mode, so the other program here
  // is a child that has given up root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(::fchmod(slave_.get(), 0666), 0);
  const auto open_as_nobody = [this] {
    const pid_t child = ::fork();
    if (child == 0) {
      constexpr uid_t kNobody = 65534;
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
      ::_exit(fd >= 0 ? 0 : errno == EBUSY ? 1 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WEXITSTATUS(status);
  };
  std::string why;
  ASSERT_TRUE(linux_side::lock::TakeDevice(slave_.get(), why)) << why;
  EXPECT_EQ(open_as_nobody(), 1) << "refused with EBUSY while taken";
  linux_side::lock::ReleaseDevice(slave_.get());
  EXPECT_EQ(open_as_nobody(), 0) << "opens again once released";
}

}  // namespace
