// xmodem_receive_file [-c] OUT: the receiver core on standard input and
// output, writing whatever file arrives to OUT with the padding rule
// applied, so the tests can send any file, not only libraries, from real
// senders. Exit code 0 when the transfer completed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>

#include "transfer/fd_channel.h"
#include "transfer/received_file.h"
#include "transfer/xmodem.h"

int main(int argc, char** argv) {
  const bool crc = argc == 3 && std::string_view(argv[1]) == "-c";
  if (argc != 2 && !crc) {
    std::fprintf(stderr, "usage: xmodem_receive_file [-c] OUT\n");
    return 2;
  }
  xmodem::ReceiveOptions options;
  options.wanted = crc ? xmodem::CheckKind::Crc : xmodem::CheckKind::Checksum;
  xmodem::ReceiveResult result;
  {
    xmodem::RawTerminal raw(STDIN_FILENO);
    xmodem::FdChannel channel(STDIN_FILENO, STDOUT_FILENO);
    result = xmodem::Receive(channel, options);
  }
  if (result.outcome != xmodem::Outcome::Done) {
    std::fprintf(stderr, "xmodem_receive_file: %s\n", xmodem::Describe(result.outcome).data());
    return 1;
  }
  const std::size_t kept = transfer::KeptLength(result.data, result.last_block_bytes);
  std::ofstream(argv[argc - 1], std::ios::binary)
      .write(reinterpret_cast<const char*>(result.data.data()), static_cast<std::streamsize>(kept));
  return 0;
}
