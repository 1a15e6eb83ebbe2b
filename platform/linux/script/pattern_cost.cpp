#include "platform/linux/script/pattern_cost.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace linux_side {
namespace {

constexpr char kEscape = '%', kAnchor = '^', kEnd = '$', kAny = '.';
constexpr char kSetOpen = '[', kSetClose = ']', kRange = '-';
constexpr char kOpen = '(', kClose = ')', kBalance = 'b', kFrontier = 'f';
constexpr std::string_view kRepeats = "*+-?";
// Values are kept below this, far above the most steps allowed, so that a
// sum of them is still exact enough to compare with it.
constexpr double kCap = 1e12;

// One item of a pattern: a character class (with its repetition, if any), a
// balance, or a back-reference. Captures, anchors and frontiers are empty.
struct Item {
  enum class Kind : std::uint8_t { kClass, kBalance, kBackReference } kind = Kind::kClass;
  std::string_view cls;  // ".", "x", "%d", "[a-z]"
  char repeat = 0;       // '*', '+', '-', '?' or none
};

struct Parsed {
  std::vector<Item> items;
  bool anchored = false;
  bool linear = true;  // no repetition, balance or back-reference
};

// Where the set that begins at at ends (after its ']'); the first
// character after "[" or "[^" belongs to the set even if it is a ']'.
std::size_t SetEnd(std::string_view pattern, std::size_t at) {
  std::size_t p = at + 1;
  if (p < pattern.size() && pattern[p] == kAnchor) ++p;
  do {
    if (p >= pattern.size()) return pattern.size();  // malformed: Lua says so itself
    if (pattern[p++] == kEscape && p < pattern.size()) ++p;
  } while (p < pattern.size() && pattern[p] != kSetClose);
  return std::min(p + 1, pattern.size());
}

Parsed Parse(std::string_view pattern) {
  Parsed parsed;
  std::size_t p = 0;
  if (!pattern.empty() && pattern[0] == kAnchor) {
    parsed.anchored = true;
    p = 1;
  }
  while (p < pattern.size()) {
    const char c = pattern[p];
    const bool escaped = c == kEscape && p + 1 < pattern.size();
    const char next = escaped ? pattern[p + 1] : 0;
    std::size_t end = p + 1;
    if (c == kOpen || c == kClose || (c == kEnd && p + 1 == pattern.size())) {
      p = end;
      continue;
    }
    if (escaped && next == kFrontier) {
      p = p + 2 < pattern.size() ? SetEnd(pattern, p + 2) : pattern.size();
      continue;
    }
    if (escaped && (next == kBalance || std::isdigit(static_cast<unsigned char>(next)))) {
      const bool balance = next == kBalance;
      parsed.items.push_back({balance ? Item::Kind::kBalance : Item::Kind::kBackReference, {}, 0});
      parsed.linear = false;
      p = std::min(p + (balance ? 4 : 2), pattern.size());
      continue;
    }
    if (escaped) {
      end = p + 2;
    } else if (c == kSetOpen) {
      end = SetEnd(pattern, p);
    }
    Item item{Item::Kind::kClass, pattern.substr(p, end - p), 0};
    if (end < pattern.size() && kRepeats.find(pattern[end]) != std::string_view::npos) {
      item.repeat = pattern[end++];
      parsed.linear = false;
    }
    parsed.items.push_back(item);
    p = end;
  }
  return parsed;
}

// Whether byte is of the class that letter names ("%a" ...); a letter of
// no class, or any other byte, stands for itself.
bool InClass(unsigned char byte, char letter) {
  const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  bool in = false;
  switch (lower) {
    case 'a':
      in = std::isalpha(byte);
      break;
    case 'c':
      in = std::iscntrl(byte);
      break;
    case 'd':
      in = std::isdigit(byte);
      break;
    case 'g':
      in = std::isgraph(byte);
      break;
    case 'l':
      in = std::islower(byte);
      break;
    case 'p':
      in = std::ispunct(byte);
      break;
    case 's':
      in = std::isspace(byte);
      break;
    case 'u':
      in = std::isupper(byte);
      break;
    case 'w':
      in = std::isalnum(byte);
      break;
    case 'x':
      in = std::isxdigit(byte);
      break;
    default:
      return byte == static_cast<unsigned char>(letter);
  }
  return std::isupper(static_cast<unsigned char>(letter)) ? !in : in;
}

// A set's members; a set the parser could not close matches every byte,
// which only makes the bound larger.
bool InSet(unsigned char byte, std::string_view set) {
  if (set.size() < 2 || set.back() != kSetClose) return true;
  std::size_t p = 1;
  const std::size_t end = set.size() - 1;
  const bool negated = p < end && set[p] == kAnchor;
  if (negated) ++p;
  bool in = false;
  while (p < end && !in) {
    if (set[p] == kEscape && p + 1 < end) {
      in = InClass(byte, set[p + 1]);
      p += 2;
    } else if (p + 2 < end && set[p + 1] == kRange) {
      in = static_cast<unsigned char>(set[p]) <= byte &&
           byte <= static_cast<unsigned char>(set[p + 2]);
      p += 3;
    } else {
      in = static_cast<unsigned char>(set[p++]) == byte;
    }
  }
  return negated ? !in : in;
}

bool Matches(char c, std::string_view cls) {
  const auto byte = static_cast<unsigned char>(c);
  if (cls.empty() || cls[0] == kAny) return true;
  if (cls[0] == kEscape) return cls.size() < 2 || InClass(byte, cls[1]);
  if (cls[0] == kSetOpen) return InSet(byte, cls);
  return c == cls[0];
}

// The most steps from each position on for one item followed by what after
// holds (after[i]: the steps of the rest of the pattern from position i),
// written over after. sums[i] is after[i] + ... + after[n].
void AddItem(std::string_view subject, const Item& item, std::vector<double>& after,
             std::vector<double>& sums) {
  const std::size_t n = subject.size();
  sums[n + 1] = 0;
  for (std::size_t i = n + 1; i-- > 0;) sums[i] = std::min(kCap, after[i] + sums[i + 1]);
  // after[i] is read before it is written over, from the end: furthest is
  // the largest of after[i..n], where a balance or back-reference may go on.
  double furthest = 0;
  std::size_t run = 0;  // bytes of the item's class from i on
  for (std::size_t i = n + 1; i-- > 0;) {
    const bool here = i < n && item.kind == Item::Kind::kClass && Matches(subject[i], item.cls);
    run = here ? run + 1 : 0;
    const double rest_here = after[i];
    const double rest_next = i < n ? sums[i + 1] - sums[std::min(i + 2, n + 1)] : 0;
    furthest = std::max(furthest, rest_here);
    const auto window = [&](std::size_t from, std::size_t to) {  // after[i+from..i+to]
      return from > to ? 0.0 : sums[i + from] - sums[i + to + 1];
    };
    double steps = 1;
    if (item.kind != Item::Kind::kClass) {
      steps += static_cast<double>(n - i) + furthest;  // a scan, then one way on
    } else if (item.repeat == 0) {
      steps += here ? rest_next : 0;
    } else if (item.repeat == '?') {
      steps += rest_here + (here ? rest_next : 0);
    } else {
      steps += static_cast<double>(run) + window(item.repeat == '+' ? 1 : 0, run);
    }
    after[i] = std::min(kCap, steps);
  }
}

}  // namespace

double PatternSteps(std::string_view subject, std::string_view pattern, std::size_t start) {
  if (start > subject.size()) return 0;
  const Parsed parsed = Parse(pattern);
  const auto n = static_cast<double>(subject.size() - start);
  const auto items = static_cast<double>(parsed.items.size() + 1);
  if (parsed.linear) return (parsed.anchored ? 1 : n + 1) * items;
  if (subject.size() > kLongestCostlySubject) return kCap;
  subject = subject.substr(start);
  std::vector<double> after(subject.size() + 1, 1.0), sums(subject.size() + 2, 0.0);
  for (auto item = parsed.items.rbegin(); item != parsed.items.rend(); ++item)
    AddItem(subject, *item, after, sums);
  if (parsed.anchored) return after[0];
  double total = 0;
  for (const double steps : after) total = std::min(kCap, total + steps);
  return total;
}

}  // namespace linux_side
