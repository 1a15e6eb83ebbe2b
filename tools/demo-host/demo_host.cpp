// zq5-demo-host: a small BBS to call, for trying the terminal without a
// modem. It speaks the board's side of the terminal's protocol: the
// presence handshake, the library query and the library by XMODEM-1K, the
// picture codes, and ANSI screens.
//
//   zq5-demo-host [--library FILE]                 on standard input and output,
//                                                  as  zq5-term --com1=exec:zq5-demo-host
//   zq5-demo-host --listen PORT [--once] [--library FILE]
//                                                  a telnet server on 127.0.0.1:PORT
//                                                  (0: any free port, printed on stderr)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/demo-host/board.h"
#include "tools/demo-host/line.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
constexpr int kMaxPort = 65535;
constexpr int kBacklog = 8;

constexpr const char* kUsage =
    "usage: zq5-demo-host [--library FILE]\n"
    "       zq5-demo-host --listen PORT [--once] [--library FILE]\n";
constexpr const char* kHelp =
    "  (no --listen)    the board on standard input and output, as\n"
    "                   zq5-term --com1=exec:zq5-demo-host 2400 1\n"
    "  --listen PORT    a telnet board on 127.0.0.1:PORT (0: any free port, told on\n"
    "                   standard error), a process for each caller\n"
    "  --once           with --listen: one caller, then exit\n"
    "  --library FILE   the library to send a caller who has the stock one\n"
    "  --help           this text\n"
    "  --version        the program's name and version\n";

// An absent listen_port means standard input and output. It can't be a plain int with 0 for "not
// given", because 0 is a valid request for any free port.
struct Options {
  std::optional<int> listen_port;
  bool once = false;
  bool help = false;
  bool version = false;
  std::string library;
};

// The library beside an installed program, else the one the build made.
std::string DefaultLibrary(const char* argv0) {
  std::error_code error;
  // The error_code overloads report failure without throwing. If the link can't be read, argv[0]
  // stands in for it, so the installed path is then worked out from the name the program was
  // started by.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path installed =
      (error ? std::filesystem::path(argv0) : self).parent_path() / ".." / "share" / "zq5term" /
      "demo" / "ZQ5TERM.GFX";
  if (std::filesystem::exists(installed, error)) return installed.string();
  return ZQ5_DEMO_LIBRARY;
}

// The whole command line is parsed before anything acts on it, so "--help --bogus" is a usage
// error, not help. A --listen or --library that is the last word fails its i + 1 < argc test,
// matches no other branch and ends in nullopt too. When an option is repeated, the last one
// counts.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  options.library = DefaultLibrary(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--listen" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      // A tail such as the x in "80x" leaves end short of the terminator. A number too big for
      // long comes back as LONG_MAX or LONG_MIN, which the range test refuses, so the cast to int
      // can't lose anything.
      if (*end != '\0' || port < 0 || port > kMaxPort) return std::nullopt;
      options.listen_port = static_cast<int>(port);
    } else if (word == "--help") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--once") {
      options.once = true;
    } else if (word == "--library" && i + 1 < argc) {
      options.library = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Only a file that can't be opened gives nullopt; an empty one gives an empty vector. The
// streambuf iterator takes every byte as it is, white space included.
std::optional<std::vector<std::uint8_t>> ReadLibrary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int Listen(int port) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0) return -1;
  // Without SO_REUSEADDR, a restart soon after a call could fail to bind while old connections on
  // the port are still in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, kBacklog) != 0) {
    ::close(server);
    return -1;
  }
  // Port 0 lets the kernel choose, so the real number has to be read back from the socket. It is
  // printed after listen() succeeds, so whoever reads the line can connect at once.
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  std::fprintf(stderr, "zq5-demo-host: listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  return server;
}

// Takes over the connection and closes it. The telnet offers go out before the board's first
// screen. shutdown() ends the call itself, even if another process still holds a copy of the
// descriptor.
void Serve(int connection, const std::vector<std::uint8_t>& library) {
  demo::Line line(connection, connection, true);
  line.Greet();
  demo::RunBoard(line, library);
  ::shutdown(connection, SHUT_RDWR);
  ::close(connection);
}

// One caller at a time with --once; otherwise each caller gets a process
// of its own, so that a caller who stays does not keep the next one out.
int ServeTelnet(int port, bool once, const std::vector<std::uint8_t>& library) {
  const int server = Listen(port);
  if (server < 0) {
    std::fprintf(stderr, "zq5-demo-host: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return kExitFailed;
  }
  // With SIGCHLD ignored, the kernel discards finished children itself, so the loop needs no
  // wait() and leaves no zombies.
  std::signal(SIGCHLD, SIG_IGN);
  for (;;) {
    const int connection = ::accept(server, nullptr, nullptr);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return kExitFailed;
    }
    // The listener is closed before the call starts, so nobody else is left queueing for a board
    // that will exit after this caller.
    if (once) {
      ::close(server);
      Serve(connection, library);
      return kExitOk;
    }
    // The child works on its own copy of the library and of the descriptors. The parent closes its
    // copy of the connection each time round, or descriptors would pile up. A failed fork takes
    // the same path: that caller is dropped and the loop goes on.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(server);
      Serve(connection, library);
      // _Exit skips the exit handlers and stdio buffers inherited from the parent, and keeps the
      // child from going back to accept().
      std::_Exit(kExitOk);
    }
    ::close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  if (options->help) {
    std::printf("%s%s", kUsage, kHelp);
    return kExitOk;
  }
  if (options->version) {
    std::printf("zq5-demo-host %s\n", ZQ5_VERSION);
    return kExitOk;
  }
  // The library is read once, before any caller is let in, so a bad path fails at startup. --help
  // and --version have already returned and work without a library.
  const auto library = ReadLibrary(options->library);
  if (!library) {
    std::fprintf(stderr, "zq5-demo-host: cannot read the board's library %s\n",
                 options->library.c_str());
    return kExitFailed;
  }
  // Writing to a caller who has hung up now fails with EPIPE instead of killing the process. It is
  // set before any fork, so the children inherit it.
  std::signal(SIGPIPE, SIG_IGN);
  if (options->listen_port) return ServeTelnet(*options->listen_port, options->once, *library);
  demo::Line line(STDIN_FILENO, STDOUT_FILENO, false);
  demo::RunBoard(line, *library);
  return kExitOk;
}
