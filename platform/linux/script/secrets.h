// The caller's secrets for scripts: "name = value" lines in a file that
// only its owner may read, and the way every value handed out is kept out
// of what the script writes elsewhere (its log lines, its error messages).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side {

// The value of name in the secrets file at path; nothing and why when the
// file is missing, not the caller's own, open to others or has no such
// name. why never holds a value of the file.
std::optional<std::string> ReadSecret(const std::string& path, std::string_view name,
                                      std::string& why);

// The value of name in the text of a secrets file: # comments, blank lines
// and "name = value" lines, blanks around both taken off.
std::optional<std::string> FindSecret(std::string_view text, std::string_view name);

// The secrets handed out so far, and text with each of them masked.
class Redactor {
 public:
  static constexpr std::string_view kMask = "***";
  void Add(std::string value);
  std::string Redact(std::string text) const;

 private:
  std::vector<std::string> values_;  // longest first, so a longer one is masked whole
};

}  // namespace linux_side
