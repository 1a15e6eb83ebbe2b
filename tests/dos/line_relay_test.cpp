// The relay between a lent line and a program: what the program writes
// waits for the line's room, and none of it is dropped or reordered, however
// much faster than the far end it writes.
#include "platform/dos/line_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A far end that reads slowly behind a line that holds kRoom bytes for it
// and, as the Linux side's lines do, drops a whole send that does not fit.
class SlowFarEnd : public machine::Line {
 public:
  static constexpr std::size_t kRoom = 16 * 1024;
  static constexpr std::size_t kTakenAtATime = 1024;

  void Start(machine::LineSink&) override {
    reader_ = std::thread([this] { Read(); });
  }
  void Send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard guard(lock_);
    if (queued_.size() + bytes.size() > kRoom) {
      dropped_ += bytes.size();
      return;
    }
    queued_.append(bytes.begin(), bytes.end());
  }
  std::size_t SendRoom() override {
    std::lock_guard guard(lock_);
    return kRoom - queued_.size();
  }
  void Stop() override {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string Describe() const override { return "slow far end"; }

  // Waits until size bytes have been read (or a long bound passed).
  bool WaitForRead(std::size_t size) {
    std::unique_lock guard(lock_);
    return read_changed_.wait_for(guard, std::chrono::seconds(60),
                                  [&] { return read_.size() + dropped_ >= size; });
  }
  std::string read() {
    std::lock_guard guard(lock_);
    return read_;
  }
  std::size_t dropped() {
    std::lock_guard guard(lock_);
    return dropped_;
  }

 private:
  void Read() {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        const std::size_t taken = std::min(queued_.size(), kTakenAtATime);
        read_.append(queued_, 0, taken);
        queued_.erase(0, taken);
        read_changed_.notify_all();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::mutex lock_;
  std::condition_variable read_changed_;
  std::string queued_, read_;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
  std::thread reader_;
};

TEST(LineRelay, AProgramFasterThanTheFarEndWaitsAndNothingIsLost) {
  constexpr std::size_t kWritten = 1024 * 1024;
  std::string written(kWritten, '\0');
  for (std::size_t i = 0; i < kWritten; ++i) written[i] = static_cast<char>(i * 7 + i / 251);

  machine::Machine pc(machine::MachineConfig{});
  auto line = std::make_unique<SlowFarEnd>();
  SlowFarEnd& far_end = *line;
  pc.AttachLine(1, std::move(line));
  auto input = dos::MakePipe();
  auto output = dos::MakePipe();
  ASSERT_TRUE(input && output);
  dos::LineRelay relay(pc, 1, std::move(*input), std::move(*output));
  const int program_output = ::dup(relay.ProgramOutput());
  relay.CloseProgramOutput();
  relay.Start();
  // The program writes as fast as its pipe takes it.
  std::thread program([&] {
    for (std::size_t done = 0; done < kWritten;) {
      const ssize_t put = ::write(program_output, written.data() + done, kWritten - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(program_output);
  });
  program.join();
  ASSERT_TRUE(far_end.WaitForRead(kWritten));
  relay.Stop();
  EXPECT_EQ(far_end.dropped(), 0u);
  EXPECT_TRUE(far_end.read() == written) << far_end.read().size() << " bytes read";
}

}  // namespace
