// The user's config file: the defaults of the machine's "--" options, in
// $XDG_CONFIG_HOME/zq5term/config (~/.config/zq5term/config):
//
//   # a comment
//   dir = /srv/bbs        --dir=/srv/bbs
//   headless              --headless (also "headless = yes" or "= true")
//   [art]                 a board's own section, used with --board=art
//   com1 = file:ART.ANS   --com1=file:ART.ANS
//
// Every "key = value" is the option "--key=value", so an option that the
// command line takes is a key of the file with no work of its own. The top
// part applies, then the section that --board names; options on the command
// line replace the file's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side {

// The config file's path from the environment's XDG_CONFIG_HOME and HOME
// (either may be empty or missing); empty when neither gives one.
std::string ConfigPath(const char* xdg_config_home, const char* home);

// The option words that a config file's text gives for board (empty: the
// top part alone), or nothing and a message that names the file (as
// file_name) and the line: "FILE:7: ...". Every line is checked, whichever
// section it is in; an unknown board is refused with the names known.
std::optional<std::vector<std::string>> ConfigWords(std::string_view text,
                                                    const std::string& file_name,
                                                    const std::string& board, std::string& error);

// The command line after the config file's words: a config word whose
// option the command line gives too ("--com1", "--dir", "--headless") is
// left out, so that the command line wins without a clash.
std::vector<std::string> WithConfigDefaults(const std::vector<std::string>& config_words,
                                            const std::vector<std::string>& command_line);

// The board that the command line names with --board=NAME; empty for none.
std::string BoardNamed(const std::vector<std::string>& command_line);

// The command line with the defaults of the user's config file before it
// (none when the file is missing and no board is named), or nothing and
// the message.
std::optional<std::vector<std::string>> ApplyConfigFile(
    const std::vector<std::string>& command_line, std::string& error);

}  // namespace linux_side
