// zq5-term: the program on its PC, on Linux.
#include <string>

#include "main/zq5term.h"
#include "platform/linux/session/boot.h"

int main(int argc, char** argv) {
  std::string usage;
  for (std::string_view line : kUsageLines) {
    usage += line;
    usage += '\n';
  }
  return linux_side::Boot(argc, argv, ZQ5TermMain, usage);
}
