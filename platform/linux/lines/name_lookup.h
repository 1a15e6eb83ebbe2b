// Private to the lines: a name lookup (getaddrinfo) on a thread of its own,
// so that the thread that asked never waits for a name server. The asker
// polls done() when woken; a lookup that is given up (destroyed before it
// is done, as when the line stops or the dial is abandoned) finishes by
// itself in the background and frees what it found, waking nobody.
//
// Threads: the object belongs to the thread that made it; the lookup's own
// thread touches only the state they share, under its lock.
#pragma once

#include <netdb.h>

#include <functional>
#include <memory>
#include <string>

namespace linux_side {

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

class NameLookup {
 public:
  // Looks host and port up for a stream connection; wake is called (on the
  // lookup's thread) when it is done, unless it was given up first.
  NameLookup(const std::string& host, const std::string& port, std::function<void()> wake);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  bool done() const;
  // Once done: the addresses (empty when the name is unknown).
  AddressList Take();

  struct Shared;  // what the asker and the lookup's thread share

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace linux_side
