// An SSH line: a session channel with a pty of 80 by 25 and a shell, on
// libssh. The call is made, the host's key checked and the user logged in
// before the line exists, so that a refused key or login is told as any
// line that cannot be opened is, and nothing is sent to a host that was
// not trusted. Then a pump thread of the line's own carries the channel's
// bytes to and from one end of a socket pair whose other end is the line's
// descriptor: the line is an FdLine like the others, and the channel's end
// is the descriptor's end, which the far end going away makes of it.
#include <libssh/libssh.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/ssh_host_key.h"

namespace linux_side {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr int kScreenColumns = 80, kScreenRows = 25;
constexpr std::size_t kPumpChunk = 16 * 1024;
// The pump looks at the channel this often when neither side has spoken,
// so that a channel that ended without a byte is found.
constexpr int kPumpIdleMs = 200;
// A host key refused: nothing was sent, and the program ends with this.
constexpr int kExitHostKeyRefused = 2;

struct SessionFree {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;

struct ChannelFree {
  void operator()(ssh_channel channel) const {
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// The user's home: $HOME, as the other programs of a shell have it, else
// the password file's.
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
  return ".";
}

std::string KnownHostsFile(const LineConfig& config) {
  if (!config.known_hosts.empty()) return config.known_hosts;
  return HomeDirectory() + "/.ssh/known_hosts";
}

std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
    return "(no fingerprint)";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  std::string fingerprint = text ? text : "(no fingerprint)";
  ssh_string_free_char(text);
  return fingerprint;
}

// "ssh-ed25519 SHA256:..."
std::string DescribeKey(ssh_key key) {
  return std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + Fingerprint(key);
}

// A host's entry in a known hosts file, hashed or not, and its line.
struct KnownEntry {
  Key key;
  int line = 0;
  std::string text;
};

// The first entry of file for name whose key is not shown (the one the
// host's key replaces); none when every entry for name is that key.
KnownEntry OtherKnownEntry(const std::string& file, const std::string& name, ssh_key shown) {
  std::ifstream in(file);
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    ssh_knownhosts_entry* entry = nullptr;
    if (ssh_known_hosts_parse_line(name.c_str(), text.c_str(), &entry) != SSH_OK || !entry)
      continue;
    Key key(std::exchange(entry->publickey, nullptr));
    ssh_knownhosts_entry_free(entry);
    if (key && ssh_key_cmp(key.get(), shown, SSH_KEY_CMP_PUBLIC) != 0)
      return {std::move(key), number, text};
  }
  return {};
}

KnownKey AskKnownHosts(ssh_session session) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return KnownKey::Same;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return KnownKey::Unknown;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return KnownKey::Changed;
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  return KnownKey::Unreadable;
}

// What a call to an SSH host needs, and what it tells when it fails.
struct SshCall {
  const LineConfig& config;
  std::string name;  // as the known hosts file names the host
  std::string file;  // the known hosts file
  std::string& why;
  std::shared_ptr<LineNotes> notes;

  bool Fail(const std::string& step, const std::string& what) {
    why = step + ": " + what;
    return false;
  }
  bool Fail(const std::string& step, ssh_session session) {
    return Fail(step, ssh_get_error(session));
  }
  // A refused host key ends the program with its own code.
  bool RefuseKey(const std::string& what) {
    if (notes) notes->SetExitCode(kExitHostKeyRefused);
    return Fail("host key", what);
  }
};

std::string ChangedKeyText(const SshCall& call, ssh_key shown) {
  std::string text = "the key of " + call.name +
                     " HAS CHANGED: someone may be in the middle of the call, or the host has "
                     "a new key";
  const KnownEntry known = OtherKnownEntry(call.file, call.name, shown);
  if (known.key) text += "\nknown: " + DescribeKey(known.key.get());
  text += "\nshown: " + DescribeKey(shown);
  if (known.line > 0)
    text += "\nthe known key is " + call.file + " line " + std::to_string(known.line) + ": " +
            known.text;
  text +=
      "\nnothing was sent; once the host's owner confirms the new key, remove the old one "
      "(ssh-keygen -R '" +
      call.name + "' -f " + call.file + ") and call again";
  return text;
}

bool CheckHostKey(SshCall& call, ssh_session session) {
  ssh_key shown = nullptr;
  if (ssh_get_server_publickey(session, &shown) != SSH_OK) return call.Fail("host key", session);
  const Key key(shown);
  // FIXME: with the display the user is asked (yes, once, no) on a prompt
  // line; until the session serves such questions, nobody is asked.
  const bool can_ask = false;
  switch (JudgeHostKey(AskKnownHosts(session), call.config.ssh_accept_new, can_ask)) {
    case HostKeyStep::Go:
      return true;
    case HostKeyStep::Remember:
      if (ssh_session_update_known_hosts(session) != SSH_OK)
        return call.Fail("host key",
                         "cannot add it to " + call.file + ": " + ssh_get_error(session));
      if (call.notes)
        call.notes->Add("added " + DescribeKey(key.get()) + " of " + call.name + " to " +
                        call.file);
      return true;
    case HostKeyStep::Ask:
    case HostKeyStep::RefuseUnknown:
      return call.RefuseKey(call.name + " is not known (" + DescribeKey(key.get()) +
                            ");\nnothing was sent; if that is the host's key, call again with "
                            "--ssh-accept-new, which adds it to " +
                            call.file);
    case HostKeyStep::RefuseChanged:
      return call.RefuseKey(ChangedKeyText(call, key.get()));
    case HostKeyStep::RefuseUnreadable:
      break;
  }
  return call.Fail("host key", "cannot read " + call.file + ": " + ssh_get_error(session));
}

// A keyboard-interactive login whose host asks nothing (a board that runs
// its own login) goes through; one that asks needs a user to answer.
bool KeyboardInteractiveWithoutQuestions(ssh_session session) {
  int status = ssh_userauth_kbdint(session, nullptr, nullptr);
  while (status == SSH_AUTH_INFO) {
    if (ssh_userauth_kbdint_getnprompts(session) != 0) return false;
    status = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  return status == SSH_AUTH_SUCCESS;
}

// In OpenSSH's order: none (boards that take anyone), the agent and the
// keys (the default ones, then --ssh-key), then keyboard-interactive.
bool LogIn(SshCall& call, ssh_session session) {
  int status = ssh_userauth_none(session, nullptr);
  if (status == SSH_AUTH_SUCCESS) return true;
  if (status == SSH_AUTH_ERROR) return call.Fail("authentication", session);
  const int methods = ssh_userauth_list(session, nullptr);
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
    // Tries the agent first, then each identity; keys that want a
    // passphrase are passed over while nobody can be asked for it.
    status = ssh_userauth_publickey_auto(session, nullptr, nullptr);
    if (status == SSH_AUTH_SUCCESS) return true;
    if (status == SSH_AUTH_ERROR) return call.Fail("authentication", session);
  }
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) && KeyboardInteractiveWithoutQuestions(session))
    return true;
  return call.Fail("authentication",
                   "the host took none of the agent's keys nor the keys in " + HomeDirectory() +
                       "/.ssh" +
                       (call.config.ssh_key.empty() ? "" : " and " + call.config.ssh_key) +
                       ", and asking for a password needs a user at the display");
}

Session Configure(SshCall& call, posix::UniqueFd& socket_fd) {
  Session session(ssh_new());
  if (!session) {
    call.Fail("connect", "out of memory");
    return nullptr;
  }
  ssh_session s = session.get();
  const long timeout = kConnectTimeoutSeconds;
  const int no = 0;
  const std::string ssh_dir = HomeDirectory() + "/.ssh";
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the line names all a call needs
  ssh_options_set(s, SSH_OPTIONS_HOST, call.config.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT_STR, call.config.port.c_str());
  if (!call.config.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, call.config.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, call.file.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (!call.config.ssh_key.empty())
    ssh_options_set(s, SSH_OPTIONS_ADD_IDENTITY, call.config.ssh_key.c_str());
  // The socket is ours, so that a name that does not resolve and a host
  // that does not answer are told apart from a failed key exchange.
  const int fd = socket_fd.Release();
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  return session;
}

Channel OpenShell(SshCall& call, ssh_session session) {
  Channel channel(ssh_channel_new(session));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    call.Fail("channel", session);
    return nullptr;
  }
  if (ssh_channel_request_pty_size(channel.get(), LoginTerminalType().c_str(), kScreenColumns,
                                   kScreenRows) != SSH_OK ||
      ssh_channel_request_shell(channel.get()) != SSH_OK) {
    call.Fail("channel", session);
    return nullptr;
  }
  return channel;
}

// Carries bytes between an open channel and its end of the socket pair
// until either ends; then the channel is closed and the call hung up.
class Pump {
 public:
  Pump(Session session, Channel channel, posix::UniqueFd local)
      : session_(std::move(session)), channel_(std::move(channel)), local_(std::move(local)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Pump() { thread_.join(); }

 private:
  void Run() {
    ssh_set_blocking(session_.get(), 0);
    while (Exchange()) {
    }
    channel_.reset();
    session_.reset();
    local_.Reset();  // the line reads its end: the carrier is gone
  }

  // One round: what the host sent to the line, what the line sent to the
  // host. False once either has ended.
  bool Exchange() {
    pollfd waits[] = {{ssh_get_fd(session_.get()), POLLIN, 0}, {local_.get(), POLLIN, 0}};
    if (::poll(waits, 2, kPumpIdleMs) < 0 && errno != EINTR) return false;
    std::uint8_t buffer[kPumpChunk];
    for (;;) {
      const int got = ssh_channel_read_nonblocking(channel_.get(), buffer, sizeof buffer, 0);
      if (got < 0) return false;
      if (got == 0) break;
      if (!WriteAll(buffer, static_cast<std::size_t>(got))) return false;
    }
    if (ssh_channel_is_eof(channel_.get()) || !ssh_channel_is_open(channel_.get())) return false;
    if (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(local_.get(), buffer, sizeof buffer);
      if (got <= 0) return got < 0 && errno == EINTR;
      ssh_set_blocking(session_.get(), 1);
      const int sent = ssh_channel_write(channel_.get(), buffer, static_cast<std::uint32_t>(got));
      ssh_set_blocking(session_.get(), 0);
      if (sent != got) return false;
    }
    return true;
  }

  // To the line, which is slowed to the UART's pace: waiting here holds
  // the host back through the channel's window.
  bool WriteAll(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t wrote = ::write(local_.get(), bytes, count);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      bytes += wrote;
      count -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  Session session_;
  Channel channel_;
  posix::UniqueFd local_;
  std::thread thread_;
};

class SshLine : public FdLine {
 public:
  SshLine(SshBridge bridge, std::string description)
      : FdLine(std::move(bridge.fd), std::move(description)), pump_(std::move(bridge.pump)) {}
  // The line's end goes first: the pump sees it go, and hangs up.
  ~SshLine() override {
    Close();
    pump_.reset();
  }

 private:
  std::shared_ptr<void> pump_;
};

}  // namespace

std::string LoginTerminalType() { return "ANSI"; }

SshBridge StartSsh(const LineConfig& config, std::shared_ptr<LineNotes> notes, std::string& why) {
  char* end = nullptr;
  const long port = std::strtol(config.port.c_str(), &end, 10);
  SshCall call{config, KnownHostsName(config.host, *end == '\0' ? static_cast<int>(port) : 0),
               KnownHostsFile(config), why, std::move(notes)};
  bool resolved = false;
  posix::UniqueFd socket_fd = ConnectTcp(config.host, config.port, why, &resolved);
  if (!socket_fd.valid()) {
    why = (resolved ? "connect: " : "resolve: ") + why;
    return {};
  }
  Session session = Configure(call, socket_fd);
  if (!session) return {};
  if (ssh_connect(session.get()) != SSH_OK) {
    call.Fail("key exchange", session.get());
    return {};
  }
  if (!CheckHostKey(call, session.get()) || !LogIn(call, session.get())) return {};
  Channel channel = OpenShell(call, session.get());
  if (!channel) return {};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    call.Fail("channel", std::strerror(errno));
    return {};
  }
  SshBridge bridge;
  bridge.fd.Reset(pair[0]);
  bridge.pump = std::shared_ptr<void>(
      new Pump(std::move(session), std::move(channel), posix::UniqueFd(pair[1])),
      [](void* pump) { delete static_cast<Pump*>(pump); });
  return bridge;
}

std::unique_ptr<machine::Line> OpenSshLine(const LineConfig& config,
                                           std::shared_ptr<LineNotes> notes, std::string& why) {
  SshBridge bridge = StartSsh(config, std::move(notes), why);
  if (!bridge.fd.valid()) return nullptr;
  return std::make_unique<SshLine>(
      std::move(bridge),
      "ssh:" + (config.user.empty() ? "" : config.user + "@") + config.host + ":" + config.port);
}

}  // namespace linux_side
