#include "platform/linux/controls/calls.h"

#include <span>
#include <utility>

#include "platform/linux/lines/connecting_line.h"
#include "platform/linux/lines/lines.h"

namespace linux_side {
namespace {

// The line of a port that has hung up: the UART's output goes nowhere, as
// into a modem with nobody on the line, and it still says what it was.
class HungUpLine final : public machine::Line {
 public:
  explicit HungUpLine(std::string description) : description_(std::move(description)) {}
  void Start(machine::LineSink&) override {}
  void Send(std::span<const std::uint8_t>) override {}
  void Stop() override {}
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
};

}  // namespace

Calls::Calls(machine::Machine& pc, PortWatch& ports, Opener opener, Failed failed)
    : pc_(pc), ports_(ports), opener_(std::move(opener)), failed_(std::move(failed)) {}

void Calls::HangUp() {
  const int com = ports_.com();
  if (com == 0 || hung_up_) return;
  // A modem ends its call itself and stays, answering AT at once.
  if (ports_.HangUpCall()) return;
  const bool carrier = (pc_.ModemStatus(com) & machine::modem::kDcd) != 0;
  // The old line is cut off here; it closes aside.
  pc_.AttachLine(com, std::make_unique<HungUpLine>(ports_.Status(pc_).wired_to));
  hung_up_ = true;
  if (!carrier) return;  // the far end went first, and that was said
  machine::LineSink& modem = pc_.LineInput(com);
  modem.ModemSays(NoCarrierBytes());
  modem.Closed();
}

void Calls::CallAgain() {
  const int com = ports_.com();
  if (com == 0) return;
  HangUp();
  std::string why;
  std::unique_ptr<machine::Line> line = opener_(com, why);
  if (!line) {
    // As a modem whose call did not go through: the reason is the user's.
    pc_.LineInput(com).ModemSays(NoCarrierBytes());
    if (failed_) failed_(com, why);
    return;
  }
  // The new line starts as the UART is set now: its speed, DTR and RTS.
  line->Configure(pc_.Settings(com));
  ports_.CalledAgain(*line);
  const bool later = ConnectsLater(*line);  // its carrier comes with its far end
  pc_.AttachLine(com, std::move(line));
  hung_up_ = false;
  if (!later) pc_.LineInput(com).CarrierBack();
}

void AddCallCommands(CommandMenu& menu, Calls& calls) {
  menu.Add('h', "Hang up", [&calls] { calls.HangUp(); });
  menu.Add('c', "Call again", [&calls] { calls.CallAgain(); });
}

}  // namespace linux_side
