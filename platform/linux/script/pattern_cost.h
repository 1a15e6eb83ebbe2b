// What a Lua pattern may cost on a subject. Lua's matcher backtracks inside
// C, where the script's count hook never runs: a pattern such as ".-.-b"
// on a long string would hold the program's thread for as long as it takes.
// The string library's pattern functions are given a subject and a pattern
// only when the most steps the matcher could take (every branch tried,
// every start position, each repetition only over the run of characters
// its class allows there) stay within kMostPatternSteps.
#pragma once

#include <cstddef>
#include <string_view>

namespace linux_side {

// About half a second of the matcher's steps on a small machine.
inline constexpr double kMostPatternSteps = 1e8;
// Longer subjects are refused for a pattern whose cost is more than linear
// (one with a repetition, a %b or a back-reference): its bound would need
// too much memory to work out.
inline constexpr std::size_t kLongestCostlySubject = 1024 * 1024;

// An upper bound of the matcher's steps for pattern tried on subject from
// start on (all start positions, or start alone when it begins with '^').
// Above kMostPatternSteps it may be anything above it.
double PatternSteps(std::string_view subject, std::string_view pattern, std::size_t start = 0);

}  // namespace linux_side
