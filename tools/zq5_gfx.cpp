// zq5-gfx: the picture-library tool's entry.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tools/gfx_tool.h"

int main(int argc, char** argv) {
  // Past a file-size limit a library's write then fails with EFBIG and is
  // cleaned up, instead of the process dying with its temporary file left.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return gfx::Run(args, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
}
