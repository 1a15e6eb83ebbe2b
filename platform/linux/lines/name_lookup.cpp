#include "platform/linux/lines/name_lookup.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace linux_side {

struct NameLookup::Shared {
  std::mutex lock;
  bool done = false;           // under lock
  bool given_up = false;       // under lock
  AddressList found;           // under lock
  std::function<void()> wake;  // under lock
};

namespace {

void Run(const std::shared_ptr<NameLookup::Shared>& shared, const std::string& host,
         const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
  AddressList list(found);
  std::lock_guard guard(shared->lock);
  if (shared->given_up) return;  // the list goes with it
  shared->found = std::move(list);
  shared->done = true;
  if (shared->wake) shared->wake();
}

}  // namespace

NameLookup::NameLookup(const std::string& host, const std::string& port, std::function<void()> wake)
    : shared_(std::make_shared<Shared>()) {
  shared_->wake = std::move(wake);
  // Detached: a name server that never answers must not hold the end of
  // the line (or of the program), and the thread keeps the state it needs.
  try {
    std::thread([shared = shared_, host, port] { Run(shared, host, port); }).detach();
  } catch (const std::system_error&) {
    shared_->done = true;  // no thread to be had: a name nobody knows
  }
}

NameLookup::~NameLookup() {
  std::lock_guard guard(shared_->lock);
  shared_->given_up = true;
  shared_->wake = nullptr;
}

bool NameLookup::done() const {
  std::lock_guard guard(shared_->lock);
  return shared_->done;
}

AddressList NameLookup::Take() {
  std::lock_guard guard(shared_->lock);
  return std::move(shared_->found);
}

}  // namespace linux_side
