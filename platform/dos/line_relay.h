// The relay between a COM port's lent line and a program's standard input
// and output: the far end's bytes go into the program's input pipe, what
// the program writes goes to the line, on a thread of the relay's own.
//
// The line is relayed rather than handed over as a descriptor, so that the
// line's own coding (telnet's IAC escapes) stays in this process, and so
// that the bytes the program never read can be given back to the UART.
// Used by DOS's load-and-execute and by the Linux side's file transfers.
// What the program writes is read from its pipe only while the line has
// room for it (Machine::LineRoom): a program faster than the far end waits,
// and no byte of its output is dropped.
//
// Threads: Received, Closed and TakeUnread come from the line's thread (the
// lend lock held); Start, Stop and Discard from the thread that lends the
// line; the relay's own thread moves the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/machine/line.h"
#include "platform/machine/machine.h"
#include "platform/posix/fd.h"

namespace dos {

struct Pipe {
  posix::UniqueFd read, write;
};
// A pipe whose ends close on exec; none when it cannot be made.
std::optional<Pipe> MakePipe();

class LineRelay final : public machine::LineBorrower {
 public:
  // input: the program's standard input (this side writes it); output: its
  // standard output (this side reads it).
  LineRelay(machine::Machine& pc, int com, Pipe input, Pipe output);
  ~LineRelay() override { Stop(); }
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // The program's ends of the pipes, for its descriptors 0 and 1.
  int ProgramInput() const { return input_.read.get(); }
  int ProgramOutput() const { return output_.write.get(); }
  // The program has its own copies now.
  void CloseProgramOutput() { output_.write.Reset(); }

  void Start();
  // The program has ended: what it wrote last goes to the line as the line
  // makes room for it (not after a Discard, and not for a line that takes
  // nothing for seconds), then the thread ends.
  void Stop();
  // From now on the far end's bytes go to the program no more: what a
  // cancelled sender still had on its way. Of what comes, the last bytes
  // are kept, and what text_start finds to be the board's text (from the
  // offset it returns on) is given back to the UART.
  using TextStart = std::function<std::size_t(std::span<const std::uint8_t> heard)>;
  void Discard(TextStart text_start);
  // Bytes the far end sent since the start, dropped ones included (any thread).
  std::uint64_t Heard();
  // Where the program's protocol ends in the far end's bytes (the offset
  // just past its last byte in what the relay fed the program last), or
  // npos. A program reads its input in chunks, so what the far end sent
  // after the end of the protocol (a board's prompt after a transfer) may be
  // read by the program and lost with it; the relay keeps the last bytes it
  // fed, and gives back to the UART what came after the end. Before Start.
  using SessionEnd = std::function<std::size_t(std::span<const std::uint8_t> fed)>;
  void FindSessionEnd(SessionEnd find) { session_end_ = std::move(find); }
  // Told what goes back to the UART as the line is given back (none after
  // a Discard), from TakeUnread with the lend lock held. Before Start.
  using GivenBack = std::function<void(std::span<const std::uint8_t> unread)>;
  void WhenGivenBack(GivenBack given_back) { given_back_ = std::move(given_back); }

  std::size_t Received(std::span<const std::uint8_t> bytes) override;
  void Closed() override;
  std::vector<std::uint8_t> TakeUnread() override;

 private:
  void Wake() { wake_.Wake(); }
  std::vector<std::uint8_t> Unread();
  void KeepDiscarded(std::span<const std::uint8_t> bytes);
  bool HasPending();
  bool Discarding();
  bool LineHasRoom();
  void EndInputAfterHangUp();
  void Run();
  bool ForwardOutput();
  void FeedInput();

  machine::Machine& pc_;
  const int com_;
  Pipe input_, output_;
  posix::WakeEvent wake_;
  std::thread thread_;
  std::mutex lock_;                    // pending_, stop_, far_end_closed_, discard_, heard_
  std::vector<std::uint8_t> pending_;  // at most kRelayLimit bytes
  bool stop_ = false;
  bool far_end_closed_ = false;
  bool discard_ = false;
  std::uint64_t heard_ = 0;
  SessionEnd session_end_;                   // set before Start
  GivenBack given_back_;                     // set before Start
  std::vector<std::uint8_t> fed_;            // the last bytes fed to the program, under lock_
  TextStart text_start_;                     // under lock_, with discard_
  std::vector<std::uint8_t> after_discard_;  // the last bytes heard since, under lock_
};

}  // namespace dos
