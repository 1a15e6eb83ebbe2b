#include "platform/linux/controls/command_menu.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <utility>

#include "platform/linux/terminal/keys.h"

namespace linux_side {
namespace {

constexpr std::uint8_t kControlOffset = 0x40;  // Ctrl-A is 'A' - 0x40
constexpr char kFirstControlName = '@', kLastControlName = '_';
constexpr std::uint8_t kEscapeCode = 0x1B;
constexpr char kHelpKey = '?';
constexpr std::string_view kCaretPrefix = "^";
constexpr std::string_view kCtrlPrefix = "ctrl-";
constexpr std::string_view kKeyColumnGap = "  ";
constexpr std::size_t kKeyColumn = 5;  // "Esc" and "^]" fit, with room to spare

char Folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return Folded(a) == Folded(b); });
}

// A command's key as its menu line shows it: "^]" for a control character.
std::string KeyLabel(char key) {
  const auto code = static_cast<std::uint8_t>(key);
  if (code < ' ') return std::string(kCaretPrefix) + static_cast<char>(code + kControlOffset);
  return std::string(1, key);
}

std::string MenuLine(std::string key, const std::string& label) {
  key.resize(std::max(key.size(), kKeyColumn), ' ');
  return key + std::string(kKeyColumnGap) + label;
}

}  // namespace

std::optional<std::uint8_t> ParseCommandKey(std::string_view text) {
  std::string_view name;
  if (text.starts_with(kCaretPrefix)) {
    name = text.substr(kCaretPrefix.size());
  } else if (StartsWithFolded(text, kCtrlPrefix)) {
    name = text.substr(kCtrlPrefix.size());
  } else {
    return std::nullopt;
  }
  if (name.size() != 1) return std::nullopt;
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  if (upper < kFirstControlName || upper > kLastControlName) return std::nullopt;
  return static_cast<std::uint8_t>(upper - kControlOffset);
}

std::string CommandKeyName(std::uint8_t key) {
  return "Ctrl-" + std::string(1, static_cast<char>(key + kControlOffset));
}

machine::KeyWord CommandKeyWord(std::uint8_t key) {
  const std::uint8_t byte[] = {key};
  const KeyDecode decoded = DecodeKeys(byte, true);
  return decoded.keys.empty() ? machine::KeyWord{key, 0} : decoded.keys.front();
}

CommandMenu::CommandMenu(std::uint8_t command_key, Action send_command_key)
    : command_key_(command_key),
      send_command_key_{static_cast<char>(command_key),
                        "Send " + CommandKeyName(command_key) + " to the board",
                        std::move(send_command_key), nullptr} {}

void CommandMenu::Add(char key, std::string label, Action action, State state) {
  assert(Folded(key) != Folded(send_command_key_.key) && key != kHelpKey);
  assert(std::none_of(commands_.begin(), commands_.end(),
                      [&](const Command& command) { return Folded(command.key) == Folded(key); }));
  commands_.push_back({key, std::move(label), std::move(action), std::move(state)});
}

const CommandMenu::Command* CommandMenu::Find(machine::KeyWord key) const {
  // The command key as the keyboard gives it (Ctrl-@ is a key of code 0).
  if (key == CommandKeyWord(command_key_)) return &send_command_key_;
  if (key.code == 0) return nullptr;  // an extended key has no character
  const char typed = Folded(static_cast<char>(key.code));
  for (const Command& command : commands_) {
    if (Folded(command.key) == typed) return &command;
  }
  return nullptr;
}

bool CommandMenu::TakeKey(machine::KeyWord key) {
  if (help_) {
    help_ = false;
    return true;
  }
  if (key.code == kEscapeCode) return false;
  if (key.code == kHelpKey) {
    help_ = true;
    return true;
  }
  const Command* command = Find(key);
  if (command == nullptr) return true;
  // Closed first as far as the caller is concerned: the action may open
  // something of its own over the screen.
  if (command->action) command->action();
  return false;
}

Notice CommandMenu::Shown() const {
  const std::string key_name = CommandKeyName(command_key_);
  if (help_) {
    return {key_name + " help",
            {key_name + " opens this menu; the PC and the board never see it.",
             "In the menu, " + key_name + " again sends it to the board.",
             "Each command runs with its key; Esc goes back to the board.",
             "Escape on the board's screen quits the terminal.",
             "While the menu is open the board's bytes keep arriving,",
             "and the program gets no keys.", "", "Any key goes back to the menu."}};
  }
  Notice notice{key_name + " menu", {}};
  for (const Command& command : commands_) {
    std::string label = command.label;
    if (command.state) {
      const std::string state = command.state();
      if (!state.empty()) label += ": " + state;
    }
    notice.lines.push_back(MenuLine(KeyLabel(command.key), label));
  }
  notice.lines.push_back(MenuLine(KeyLabel(send_command_key_.key), send_command_key_.label));
  notice.lines.push_back(MenuLine(std::string(1, kHelpKey), "Help"));
  notice.lines.push_back(MenuLine("Esc", "Back to the board"));
  return notice;
}

void CommandMenu::Paint(ScreenSnapshot& screen) const { PaintNoticeBox(Shown(), screen); }

}  // namespace linux_side
