// Run by the load-and-execute tests in place of the transfer program: it
// says on its standard output what arguments it got, reads one line from
// its standard input byte by byte (so that it takes no more than that
// line), answers it, and ends with a code that nobody should look at.
#include <unistd.h>

#include <string>

namespace {

constexpr int kIgnoredExitCode = 3;

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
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
