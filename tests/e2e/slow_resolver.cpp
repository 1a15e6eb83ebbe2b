// A name server that never answers, for the end-to-end tests: preloaded
// (LD_PRELOAD) into zq5-term, it makes getaddrinfo for a name under
// ".slow.test" wait for minutes, after creating the file that
// ZQ5_SLOW_RESOLVER_MARK names so that the test knows the lookup began.
// Every other name goes to the C library's own getaddrinfo.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kSlowDomain = ".slow.test";
constexpr auto kSilence = std::chrono::minutes(5);

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

void Mark() {
  const char* mark = std::getenv("ZQ5_SLOW_RESOLVER_MARK");
  if (mark == nullptr) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && std::string_view(node).ends_with(kSlowDomain)) {
    Mark();
    std::this_thread::sleep_for(kSilence);
    return EAI_AGAIN;
  }
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
