// Private to the lines: the telnet protocol of a telnet line, apart
// from its socket. What the far end sends is decoded into data bytes (the
// commands, negotiations and subnegotiations taken out and answered); what
// the UART transmits is encoded with IAC escaped. Every byte for the far end
// goes through one callback, in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

struct telnet_t;
union telnet_event_t;

namespace linux_side {

// The longest subnegotiation kept: far below libtelnet's own buffer, so that
// libtelnet is never handed one it would have to cut short.
inline constexpr std::size_t kTelnetSubnegotiationLimit = 4096;

class TelnetCodec {
 public:
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  // Opens the session: asks for BINARY and SGA both ways and offers the
  // window size (80x25, the PC's screen) and terminal_type. output gets
  // every byte for the far end.
  explicit TelnetCodec(Output output, std::string terminal_type = "ANSI");
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // Decodes bytes from the far end, in any split; appends the data bytes
  // among them to data.
  void Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data);
  // Encodes data bytes for the far end.
  void Send(std::span<const std::uint8_t> bytes);

 private:
  // Where the framing stands between two bytes from the far end.
  enum class Frame : std::uint8_t { Data, Iac, Option, SubOption, SubData, SubIac };

  void Step(std::uint8_t byte);
  void StepAfterIac(std::uint8_t byte);
  void NegotiationOption(std::uint8_t option);
  void KeepInSubnegotiation(std::uint8_t byte);
  void EndSubnegotiation();
  void Pass(std::initializer_list<std::uint8_t> bytes);

  static void OnEvent(telnet_t*, telnet_event_t* event, void* self);
  void Handle(const telnet_event_t& event);
  void Remote(unsigned char option, bool on);
  void Local(unsigned char option, bool on);
  void TakeData(const char* buffer, std::size_t size);

  Output output_;
  std::string terminal_type_;
  telnet_t* telnet_ = nullptr;
  Frame frame_ = Frame::Data;
  std::vector<std::uint8_t> passed_;  // what libtelnet is handed, per Receive
  std::uint8_t sub_option_ = 0;
  std::uint8_t negotiation_ = 0;  // WILL, WONT, DO or DONT, waiting for its option
  // How often each option was refused, asked for by WILL and by DO.
  static constexpr std::size_t kOptionCount = 256;
  std::array<std::uint8_t, kOptionCount> refused_will_{}, refused_do_{};
  std::vector<std::uint8_t> sub_body_;
  bool sub_overlong_ = false;
  std::vector<std::uint8_t>* data_ = nullptr;  // where TakeData appends, during Receive
  bool binary_in_ = false;
  bool binary_out_ = false;
  bool after_cr_ = false;
};

}  // namespace linux_side
