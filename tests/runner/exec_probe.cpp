// Run by the load-and-execute tests in place of the transfer program: it
// says on its standard output what arguments it got, reads one line from
// its standard input byte by byte (so that it takes no more than that
// line), answers it, and ends with a code that nobody should look at.
// Given "HOLD n" it reads nothing until a file GO appears in its current
// directory, then reads n bytes and says how many it got; "DEAF n" does the
// same and ignores SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

constexpr int kIgnoredExitCode = 3;
constexpr useconds_t kGoCheckUs = 5000;

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int HoldThenRead(long count) {
  WriteAll(1, "HOLDING\n");
  while (::access("GO", F_OK) != 0) ::usleep(kGoCheckUs);
  long got = 0;
  char chunk[4096];
  while (got < count) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    got += n;
  }
  WriteAll(1, "READ " + std::to_string(got) + "\n");
  return kIgnoredExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "DEAF") std::signal(SIGTERM, SIG_IGN);
  if (argc == 3 && (std::string(argv[1]) == "HOLD" || std::string(argv[1]) == "DEAF"))
    return HoldThenRead(std::atol(argv[2]));
  char directory[4096] = {};
  WriteAll(2, std::string("probe on standard error in ") +
                  (::getcwd(directory, sizeof directory) ? directory : "?") + "\n");
  std::string args = "ARGS";
  for (int i = 1; i < argc; ++i) args += std::string(i == 1 ? " " : "|") + argv[i];
  WriteAll(1, args + "\n");
  std::string line;
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;
  WriteAll(1, "GOT " + line + "\n");
  return kIgnoredExitCode;
}
