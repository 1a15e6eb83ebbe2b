// The telnet protocol through libtelnet, with a framing step in front of it.
// libtelnet on its own lets an overlong subnegotiation spill the rest of
// itself into the data, and it starts inflating the stream when the far end
// sends the COMPRESS2 marker, whether or not compression was ever agreed.
// So every subnegotiation is gathered here first and handed to libtelnet
// whole only when it is one this terminal uses (the terminal type) and fits;
// any other is dropped up to its IAC SE.
#include "platform/linux/lines/telnet_codec.h"

#include <libtelnet.h>
#include <stddef.h>  // libtelnet.h uses size_t without including it

namespace linux_side {
namespace {

// The options we ask for or agree to; libtelnet refuses every other one.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},  // the host echoes, we never do
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};
constexpr unsigned char kScreenColumns = 80, kScreenRows = 25;
constexpr std::uint8_t kCarriageReturn = 13, kNul = 0;

constexpr std::uint8_t kIac = TELNET_IAC, kSb = TELNET_SB, kSe = TELNET_SE;
// How often one option is refused before more asks for it go unanswered: a
// far end that asks again and again for what it was refused would otherwise
// get a reply for every ask, as fast as it sends them.
constexpr std::uint8_t kRefusalsPerOption = 4;

bool IsNegotiation(std::uint8_t command) {
  return command == TELNET_WILL || command == TELNET_WONT || command == TELNET_DO ||
         command == TELNET_DONT;
}

// Whether an ask (WILL or DO) for option is one the table agrees to; every
// other ask is refused.
bool Agreed(std::uint8_t command, std::uint8_t option) {
  for (const telnet_telopt_t* entry = kTelnetOptions; entry->telopt >= 0; ++entry) {
    if (entry->telopt != option) continue;
    return command == TELNET_DO ? entry->us == TELNET_WILL : entry->him == TELNET_DO;
  }
  return false;
}

// The one subnegotiation the far end sends that we act on.
bool IsUsedSubnegotiation(std::uint8_t option) { return option == TELNET_TELOPT_TTYPE; }

}  // namespace

TelnetCodec::TelnetCodec(Output output, std::string terminal_type)
    : output_(std::move(output)), terminal_type_(std::move(terminal_type)) {
  telnet_ = telnet_init(kTelnetOptions, &TelnetCodec::OnEvent, 0, this);
  if (!telnet_) return;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_NAWS);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_TTYPE);
}

TelnetCodec::~TelnetCodec() {
  if (telnet_) telnet_free(telnet_);
}

void TelnetCodec::Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data) {
  if (!telnet_) return;
  passed_.clear();
  for (std::uint8_t byte : bytes) Step(byte);
  data_ = &data;
  telnet_recv(telnet_, reinterpret_cast<const char*>(passed_.data()), passed_.size());
  data_ = nullptr;
}

void TelnetCodec::Send(std::span<const std::uint8_t> bytes) {
  if (!telnet_) return;
  if (binary_out_) {
    telnet_send(telnet_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  // Without BINARY a bare CR must go as CR NUL, or the host may take the
  // byte after it as part of a line end.
  std::vector<char> coded;
  coded.reserve(bytes.size() + 1);
  for (std::uint8_t byte : bytes) {
    coded.push_back(static_cast<char>(byte));
    if (byte == kCarriageReturn) coded.push_back(static_cast<char>(kNul));
  }
  telnet_send(telnet_, coded.data(), coded.size());
}

// --- Framing: what libtelnet is handed ---

void TelnetCodec::Pass(std::initializer_list<std::uint8_t> bytes) {
  passed_.insert(passed_.end(), bytes);
}

void TelnetCodec::Step(std::uint8_t byte) {
  switch (frame_) {
    case Frame::Data:
      if (byte == kIac) {
        frame_ = Frame::Iac;  // passed on once we know it opens no subnegotiation
      } else {
        Pass({byte});
      }
      break;
    case Frame::Iac:
      StepAfterIac(byte);
      break;
    case Frame::Option:
      NegotiationOption(byte);  // any byte, IAC too, is the option
      frame_ = Frame::Data;
      break;
    case Frame::SubOption:
      sub_option_ = byte;
      sub_body_.clear();
      sub_overlong_ = false;
      frame_ = Frame::SubData;
      break;
    case Frame::SubData:
      if (byte == kIac) {
        frame_ = Frame::SubIac;
      } else {
        KeepInSubnegotiation(byte);
      }
      break;
    case Frame::SubIac:
      if (byte == kIac) {
        KeepInSubnegotiation(byte);
        frame_ = Frame::SubData;
        break;
      }
      // IAC SE ends it; IAC and any other command ends it too, and the
      // command counts, as libtelnet reads it.
      EndSubnegotiation();
      frame_ = Frame::Data;
      if (byte != kSe) StepAfterIac(byte);
      break;
  }
}

void TelnetCodec::StepAfterIac(std::uint8_t byte) {
  if (byte == kSb) {
    frame_ = Frame::SubOption;
    return;
  }
  if (IsNegotiation(byte)) {
    negotiation_ = byte;  // passed on with its option, or dropped with it
    frame_ = Frame::Option;
    return;
  }
  Pass({kIac, byte});
  frame_ = Frame::Data;
}

// An ask for an option we refuse is answered a few times, then dropped.
void TelnetCodec::NegotiationOption(std::uint8_t option) {
  const bool ask = negotiation_ == TELNET_WILL || negotiation_ == TELNET_DO;
  if (ask && !Agreed(negotiation_, option)) {
    std::uint8_t& refused = (negotiation_ == TELNET_DO ? refused_do_ : refused_will_)[option];
    if (refused >= kRefusalsPerOption) return;
    ++refused;
  }
  Pass({kIac, negotiation_, option});
}

void TelnetCodec::KeepInSubnegotiation(std::uint8_t byte) {
  if (sub_body_.size() < kTelnetSubnegotiationLimit) {
    sub_body_.push_back(byte);
  } else {
    sub_overlong_ = true;
  }
}

void TelnetCodec::EndSubnegotiation() {
  if (sub_overlong_ || !IsUsedSubnegotiation(sub_option_)) return;
  Pass({kIac, kSb, sub_option_});
  for (std::uint8_t byte : sub_body_) {
    Pass({byte});
    if (byte == kIac) Pass({kIac});
  }
  Pass({kIac, kSe});
}

// --- libtelnet's events ---

void TelnetCodec::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  static_cast<TelnetCodec*>(self)->Handle(*event);
}

void TelnetCodec::Handle(const telnet_event_t& event) {
  switch (event.type) {
    case TELNET_EV_DATA:
      TakeData(event.data.buffer, event.data.size);
      break;
    case TELNET_EV_SEND:
      output_({reinterpret_cast<const std::uint8_t*>(event.data.buffer), event.data.size});
      break;
    case TELNET_EV_WILL:
      Remote(event.neg.telopt, true);
      break;
    case TELNET_EV_WONT:
      Remote(event.neg.telopt, false);
      break;
    case TELNET_EV_DO:
      Local(event.neg.telopt, true);
      break;
    case TELNET_EV_DONT:
      Local(event.neg.telopt, false);
      break;
    case TELNET_EV_TTYPE:
      if (event.ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(telnet_, terminal_type_.c_str());
      break;
    default:
      // The data mark and other commands, warnings and errors about what
      // the peer sent: a junk negotiation is passed over and the session
      // goes on.
      break;
  }
}

void TelnetCodec::Remote(unsigned char option, bool on) {
  if (option == TELNET_TELOPT_BINARY) binary_in_ = on;
}

void TelnetCodec::Local(unsigned char option, bool on) {
  if (option == TELNET_TELOPT_BINARY) binary_out_ = on;
  if (option == TELNET_TELOPT_NAWS && on) {
    const char size[] = {0, static_cast<char>(kScreenColumns), 0, static_cast<char>(kScreenRows)};
    telnet_subnegotiation(telnet_, TELNET_TELOPT_NAWS, size, sizeof size);
  }
}

// Outside BINARY the host sends a bare CR as CR NUL; the NUL is not data.
void TelnetCodec::TakeData(const char* buffer, std::size_t size) {
  if (!data_) return;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<std::uint8_t>(buffer[i]);
    const bool stuffed_nul = after_cr_ && byte == kNul && !binary_in_;
    after_cr_ = byte == kCarriageReturn;
    if (!stuffed_nul) data_->push_back(byte);
  }
}

}  // namespace linux_side
