// zq5-term: the program on its PC, on Linux.
#include <string>
#include <vector>

#include "main/zq5term.h"
#include "platform/linux/startup/boot.h"
#include "tools/art_render.h"

int main(int argc, char** argv) {
  std::string usage;
  for (std::string_view line : kUsageLines) {
    usage += line;
    usage += '\n';
  }
  std::vector<std::string> program_args;
  linux_side::SetArtPictureWriter(
      [](const std::string& art, const std::string& png, bool ice, std::string& why) {
        return gfx::WriteArtPng(art, png, gfx::ArtStyle{0, ice, false}, why);
      });
  return linux_side::Boot(
      argc, argv,
      [&program_args](const std::vector<std::string>& args) {
        program_args = args;
        ZQ5TermMain(args);
      },
      usage, [&program_args](int code) { return ExplainExit(code, program_args); });
}
