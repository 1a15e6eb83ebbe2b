// Private to the lines: what an SSH line does with the key a host showed,
// given what the known hosts file says of it, as OpenSSH's users expect.
#pragma once

#include <cstdint>
#include <string>

namespace linux_side {

// What the known hosts file says of a host's key.
enum class KnownKey : std::uint8_t {
  Same,     // the host is there with this key
  Unknown,  // the host is not there (or there is no file)
  Changed,  // the host is there with another key, of this type or another
  Unreadable,
};

// What the line does next.
enum class HostKeyStep : std::uint8_t {
  Go,             // known: go on
  Remember,       // add it to the file, then go on (--ssh-accept-new)
  Ask,            // ask the user: yes, once or no
  RefuseUnknown,  // nobody to ask: refused, with how to accept it
  RefuseChanged,  // refused in every mode: someone may be in the middle
  RefuseUnreadable,
};

// The step for a key the file says known of; accept_new adds an unknown
// key, can_ask is whether there is a user at a terminal to answer. No
// setting takes a changed key: only editing the file does.
HostKeyStep JudgeHostKey(KnownKey known, bool accept_new, bool can_ask);

// What a user's answer to the host key question means.
enum class HostKeyAnswer : std::uint8_t { Yes, Once, No, Unclear };

// "yes", "once" or "no", in any case and with blanks around; anything
// else is unclear and asked again.
HostKeyAnswer ReadHostKeyAnswer(const std::string& text);

// The name a known hosts file gives a host: "host", or "[host]:port" off
// the standard port.
std::string KnownHostsName(const std::string& host, int port);

}  // namespace linux_side
