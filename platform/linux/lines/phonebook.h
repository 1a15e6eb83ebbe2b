// Private to the lines: the modem's dialling directory and the addresses it
// dials. The directory is a text file of "NAME-OR-NUMBER = ADDRESS" lines
// with "#" comments, read at the first look-up and again whenever its
// modification time changes; a bad line is warned about with its number and
// skipped. Used by the modem line's own thread only.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side {

// Where a dial goes: a telnet, raw TCP, SSH or RLogin connection. Never a
// command.
struct DialTarget {
  bool telnet = true;
  std::string host;
  std::string port;
  bool ssh = false;     // an SSH login (telnet false)
  std::string user{};   // SSH, RLogin: the user to log in as; empty for the default
  bool rlogin = false;  // an RLogin login (telnet false)
  bool operator==(const DialTarget&) const = default;
};

// "host", "host:port", "[v6]:port", "telnet://host[:port]" (port 23 by
// default), "tcp://host:port", "ssh://[user@]host[:port]" (port 22) or
// "rlogin://[user@]host[:port]" (port 513). A host of digits alone is a
// telephone number, not an address (the resolver would read "5551234" as an IPv4 address somewhere
// on the Internet). Nothing and the reason otherwise.
std::optional<DialTarget> ParseDialAddress(std::string_view text, std::string& why);

struct PhonebookEntry {
  std::string name;
  std::string address;
  bool operator==(const PhonebookEntry&) const = default;
};

// The entries of a directory's text; each bad line adds a warning
// "PATH:LINE: reason" to warnings.
std::vector<PhonebookEntry> ParsePhonebook(std::string_view text, const std::string& path,
                                           std::vector<std::string>& warnings);

// Whether a dialled number names an entry: letters in any case, and
// numbers by their digits alone ("555-1234" is "5551234").
bool NamesEntry(std::string_view dialled, std::string_view name);

class Phonebook {
 public:
  // $XDG_CONFIG_HOME/zq5term/phonebook, or ~/.config/zq5term/phonebook.
  static std::string DefaultPath();

  explicit Phonebook(std::string path) : path_(std::move(path)) {}
  // The address that dialled names, reading the file again if it changed.
  // Warnings go to standard error.
  std::optional<std::string> Find(std::string_view dialled);
  // Reads the file now if it changed, so that its warnings come early.
  void Refresh() { ReloadIfChanged(); }
  // The last reading's warnings in a few words, for the status line while
  // the screen is the program's ("phonebook line 3 bad"), short enough
  // to leave the line's name in view; empty when it had none.
  const std::string& WarningsSaid() const { return warnings_said_; }

 private:
  void ReloadIfChanged();
  void Warn(const std::vector<std::string>& warnings);

  std::string path_;
  bool loaded_ = false;
  timespec modified_{};
  std::vector<PhonebookEntry> entries_;
  std::string warnings_said_;
};

}  // namespace linux_side
