// A line over one file descriptor (a tty, a socket, a pty master): read by
// the CPU's own wait or by a reader thread that hands what arrives to the
// machine; what the machine sends is written at once while the far end
// takes it, and otherwise held by a writer thread (started then), so that
// the machine never waits on a far end that does not read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/line.h"
#include "platform/posix/fd.h"

namespace linux_side {

// The most bytes a line holds for a far end that is not reading.
inline constexpr std::size_t kSendQueueLimit = 64 * 1024;

class FdLine : public machine::Line {
 public:
  ~FdLine() override;
  void Start(machine::LineSink& sink) override;
  void Send(std::span<const std::uint8_t> bytes) override;
  void Stop() override;
  // Read by the CPU's wait, where the line allows it (AllowReadingOnCpu).
  bool StartOnCpu(machine::LineSink& sink) override;
  int ReadFd() override;
  void ReadOnCpu() override;
  void ReadOnThread(bool on_thread) override;
  std::string Describe() const override { return description_; }
  // What is left of kSendQueueLimit; no bound once the far end has gone,
  // where everything is lost whatever waits.
  std::size_t SendRoom() override;

 protected:
  FdLine(posix::UniqueFd fd, std::string description);
  int fd() const { return fd_.get(); }
  // A line whose reading is a read of its descriptor and what Deliver does
  // with it, with nothing that waits, may be read by the CPU's own wait.
  void AllowReadingOnCpu() { may_read_on_cpu_ = true; }
  // Stops the reader, gives the far end what it will take at once of what
  // is queued, and closes the descriptor (the far end sees it go).
  void Close();
  // In the close, between the last write and the end of the descriptor:
  // a line whose kernel drops what the far end has not read yet gives it
  // time to read it here.
  virtual void BeforeClosing() {}
  // When the line last wrote to the descriptor; for BeforeClosing, which
  // runs after the writer has ended.
  std::chrono::steady_clock::time_point LastWrite() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_write_.load(std::memory_order_relaxed)));
  }
  // Just before each read, on the reader thread: a line that must know
  // where a read begins (a TCP stream's urgent mark) looks here.
  virtual void BeforeRead() {}
  // Each chunk that arrives, on the reader thread. The plain line hands it
  // on; a protocol decodes it first. False: the machine is stopping.
  virtual bool Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink);
  // The far end went away (on the reader thread, before the sink hears that
  // the line closed). A network, command or pseudo-terminal line says so as
  // a modem does when its carrier drops; a device leaves that to its modem.
  virtual void FarEndGone(machine::LineSink& sink);
  // After the far end went and the sink heard it: a line that can be called
  // again waits here until a far end is back (true: the reader goes on and
  // the sink hears CarrierBack) or stop_fd is readable (false). The plain
  // line is done.
  virtual bool AwaitCallAgain(int stop_fd) {
    (void)stop_fd;
    return false;
  }
  // Queues bytes for the writer and returns at once. While more than
  // kSendQueueLimit bytes wait for a far end that does not read, or once
  // it has gone, bytes are dropped, a whole call at a time (a telnet
  // command is never cut), as a line with nobody listening loses them.
  // Safe from any thread.
  bool Queue(std::span<const std::uint8_t> bytes);

 private:
  // Who reads the far end: a reader thread, the CPU's wait, or the thread
  // until it has ended and then the CPU (after a lending).
  enum class Mode { kThread, kCpu, kReturning, kStopped };
  // The reader thread; awaiting: the far end has gone, and the thread
  // begins with the wait for its call again.
  void StartReader(bool awaiting);
  void ReaderMain(machine::LineSink& sink, bool awaiting);
  // A reader that ended after a hand-back (reader_done_), joined.
  void JoinEndedReader();
  // Reads calls until the far end goes for good (false) or the reader is
  // stopped (true: it was the stop).
  bool ReadLoop(machine::LineSink& sink, bool awaiting);
  // The far end went: the sink hears it.
  void FarEndWent(machine::LineSink& sink);
  // Whether the stop (or the hand-back to the CPU) has been asked for.
  bool StopAsked() const;
  // Reads until the far end goes (true) or the line stops (false).
  bool ReadCall(machine::LineSink& sink);
  // After a read: whether the far end streams on its own (a small read
  // within two frames of the last, nothing sent since), so that the reader
  // may rest.
  bool Streaming(std::size_t count, std::chrono::steady_clock::time_point& last_read,
                 std::uint64_t& sends_seen) const;
  void WriteLoop();
  // What the far end takes of bytes now, written on the caller's thread
  // (queue_lock_ held, nothing waiting before them); the rest is the
  // writer's. A far end that failed takes everything, which is lost.
  std::size_t WriteNow(std::span<const std::uint8_t> bytes);
  void NoteWrite();
  // Writes what the far end takes now of pending from done on; false once
  // the far end has gone.
  bool WriteReady(std::span<const std::uint8_t> pending, std::size_t& done);
  // Takes the first done bytes off pending: written, or lost.
  void Written(std::vector<std::uint8_t>& pending, std::size_t done);
  // At the close: a call whose first bytes are on their way is finished,
  // waiting a little for room, so the far end never sees half of one.
  void FinishStartedCall(const std::vector<std::uint8_t>& pending, std::size_t& done,
                         std::deque<std::size_t>& calls);

  posix::UniqueFd fd_;
  std::string description_;
  posix::WakeEvent stop_;
  std::thread reader_;
  std::atomic<bool> gone_{false};  // the far end closed or failed
  bool may_read_on_cpu_ = false;
  machine::LineSink* sink_ = nullptr;  // from Start or StartOnCpu
  Mode mode_ = Mode::kThread;          // the CPU's (and Stop's, once the machine let go)
  // The reader's hand-back to the CPU: a reader asked to end may be asked
  // to go on instead (a new lending before it ended), and says when it
  // has ended, so that nobody waits for it.
  std::mutex mode_lock_;
  bool reader_done_ = false;  // under mode_lock_, as the two below
  bool go_on_ = false;
  bool stopping_ = false;
  bool is_socket_ = false;

  std::mutex queue_lock_;
  std::vector<std::uint8_t> queue_;  // bytes the writer has not taken yet
  std::deque<std::size_t> calls_;    // the size of each Send in queue_
  std::size_t unsent_ = 0;           // queued and taken but not written, under queue_lock_
  bool closing_ = false;             // under queue_lock_
  posix::WakeEvent queued_;          // wakes the writer: more bytes, or closing
  std::thread writer_;               // started under queue_lock_ when first needed
  bool wrote_ = false;               // anything given to write, under queue_lock_
  std::atomic<std::chrono::steady_clock::rep> last_write_{0};
  // Sends queued so far: the reader tells a stream from a conversation by it.
  std::atomic<std::uint64_t> sends_{0};
};

}  // namespace linux_side
