#include "platform/linux/lines/ssh_call.h"

#include <poll.h>
#include <pwd.h>
#include <string.h>  // explicit_bzero
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/ssh_host_key.h"

namespace linux_side {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr int kScreenColumns = 80, kScreenRows = 25;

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

std::string ChangedKeyText(const std::string& name, const std::string& file, ssh_key shown) {
  std::string text = "the key of " + name +
                     " HAS CHANGED: someone may be in the middle of the call, or the host has "
                     "a new key";
  const KnownEntry known = OtherKnownEntry(file, name, shown);
  if (known.key) text += "\nknown: " + DescribeKey(known.key.get());
  text += "\nshown: " + DescribeKey(shown);
  if (known.line > 0)
    text +=
        "\nthe known key is " + file + " line " + std::to_string(known.line) + ": " + known.text;
  text +=
      "\nnothing was sent; once the host's owner confirms the new key, remove the old one "
      "(ssh-keygen -R '" +
      name + "' -f " + file + ") and call again";
  return text;
}

// A secret's bytes are cleared before its memory is given back.
void Clear(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

void SshSessionFree::operator()(ssh_session session) const {
  ssh_disconnect(session);
  ssh_free(session);
}

void SshChannelFree::operator()(ssh_channel channel) const {
  ssh_channel_close(channel);
  ssh_channel_free(channel);
}

SshCaller::SshCaller(LineConfig config, std::shared_ptr<LineNotes> notes,
                     std::shared_ptr<LineQuestions> questions)
    : config_(std::move(config)), notes_(std::move(notes)), questions_(std::move(questions)) {
  char* end = nullptr;
  const long port = std::strtol(config_.port.c_str(), &end, 10);
  name_ = KnownHostsName(config_.host, *end == '\0' ? static_cast<int>(port) : 0);
  file_ = KnownHostsFile(config_);
}

bool SshCaller::Call(std::string& why) {
  bool resolved = false;
  socket_ = ConnectTcp(config_.host, config_.port, why, &resolved);
  if (!socket_.valid()) {
    why = (resolved ? "connect: " : "resolve: ") + why;
    return false;
  }
  {
    std::lock_guard lock(socket_lock_);
    socket_fd_ = socket_.get();
  }
  const bool made = Configure() && ssh_connect(session_.get()) == SSH_OK
                        ? CheckHostKey() && LogIn() && OpenShell()
                        : FailOnSession("key exchange");
  {
    std::lock_guard lock(socket_lock_);
    socket_fd_ = -1;  // Cancel has nothing left to stop
  }
  if (made && cancelled_) Fail("connect", "cancelled");
  why = why_;
  if (made && !cancelled_) return true;
  // A call that went no further hangs up now, not when its caller goes.
  channel_.reset();
  session_.reset();
  socket_.Reset();
  return false;
}

void SshCaller::Cancel() {
  cancelled_ = true;
  {
    std::lock_guard lock(socket_lock_);
    if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
  }
  if (questions_) questions_->WakeAll();
}

bool SshCaller::Fail(const std::string& step, const std::string& what) {
  why_ = step + ": " + (cancelled_ ? "cancelled" : what);
  return false;
}

bool SshCaller::FailOnSession(const std::string& step) {
  return Fail(step, session_ ? ssh_get_error(session_.get()) : "out of memory");
}

// A refused host key ends the program with its own code.
bool SshCaller::RefuseKey(const std::string& what) {
  if (notes_) notes_->SetExitCode(kExitHostKeyRefused);
  return Fail("host key", what);
}

bool SshCaller::Configure() {
  session_.reset(ssh_new());
  if (!session_) return false;
  ssh_session s = session_.get();
  const long timeout = kConnectTimeoutSeconds;
  const int no = 0;
  const std::string ssh_dir = HomeDirectory() + "/.ssh";
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the line names all a call needs
  ssh_options_set(s, SSH_OPTIONS_HOST, config_.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT_STR, config_.port.c_str());
  if (!config_.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, config_.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, file_.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // A key that wants a passphrase asks on the prompt line, never on the
  // terminal behind the display's back.
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.auth_function = &SshCaller::AskPassphrase;
  ssh_set_callbacks(s, &callbacks_);
  if (!config_.ssh_key.empty())
    ssh_options_set(s, SSH_OPTIONS_ADD_IDENTITY, config_.ssh_key.c_str());
  // The socket is ours, so that a name that does not resolve and a host
  // that does not answer are told apart from a failed key exchange; libssh
  // leaves it open, for us to close once the session is gone.
  const int socket_fd = socket_.get();
  ssh_options_set(s, SSH_OPTIONS_FD, &socket_fd);
  return true;
}

bool SshCaller::CheckHostKey() {
  ssh_key shown = nullptr;
  if (ssh_get_server_publickey(session_.get(), &shown) != SSH_OK) return FailOnSession("host key");
  const Key key(shown);
  const bool can_ask = questions_ && questions_->Served();
  bool remember = false;
  switch (JudgeHostKey(AskKnownHosts(session_.get()), config_.ssh_accept_new, can_ask)) {
    case HostKeyStep::Go:
      return true;
    case HostKeyStep::Remember:
      remember = true;
      break;
    case HostKeyStep::Ask:
      if (!AskAboutKey(key.get(), remember)) return false;
      break;
    case HostKeyStep::RefuseUnknown:
      return RefuseKey(name_ + " is not known (" + DescribeKey(key.get()) +
                       ");\nnothing was sent; if that is the host's key, call again with "
                       "--ssh-accept-new, which adds it to " +
                       file_);
    case HostKeyStep::RefuseChanged:
      return RefuseKey(ChangedKeyText(name_, file_, key.get()));
    case HostKeyStep::RefuseUnreadable:
      return Fail("host key", "cannot read " + file_ + ": " + ssh_get_error(session_.get()));
  }
  if (!remember) return true;
  if (ssh_session_update_known_hosts(session_.get()) != SSH_OK)
    return Fail("host key", "cannot add it to " + file_ + ": " + ssh_get_error(session_.get()));
  if (notes_) notes_->Add("added " + DescribeKey(key.get()) + " of " + name_ + " to " + file_);
  return true;
}

// yes: remembered; once: this call only; no, or Escape: the call ends.
bool SshCaller::AskAboutKey(ssh_key key, bool& remember) {
  LineQuestions::Question question{
      "Not known: " + DescribeKey(key), "Trust " + name_ + "? yes (remember), once, no: ", false,
      [](const std::string& text) { return ReadHostKeyAnswer(text) != HostKeyAnswer::Unclear; },
      "Answer yes, once or no"};
  const auto answer = Ask(std::move(question));
  const HostKeyAnswer said = answer ? ReadHostKeyAnswer(*answer) : HostKeyAnswer::No;
  if (said == HostKeyAnswer::Yes) remember = true;
  if (said == HostKeyAnswer::Yes || said == HostKeyAnswer::Once) return true;
  return Fail("host key", name_ + " is not known, and was not trusted");
}

std::optional<std::string> SshCaller::Ask(LineQuestions::Question question) {
  if (!questions_ || cancelled_) return std::nullopt;
  return questions_->Ask(std::move(question), cancelled_);
}

int SshCaller::AskPassphrase(const char* prompt, char* buffer, std::size_t size, int echo,
                             int verify, void* caller) {
  (void)echo;
  (void)verify;
  auto* self = static_cast<SshCaller*>(caller);
  auto answer = self->Ask({prompt ? prompt : "", "Passphrase: ", true, nullptr, {}});
  if (!answer || answer->size() >= size) {
    if (answer) Clear(*answer);
    return -1;
  }
  std::memcpy(buffer, answer->c_str(), answer->size() + 1);
  Clear(*answer);
  return 0;
}

// In OpenSSH's order: none (boards that take anyone), the agent and the
// keys (the default ones, then --ssh-key), keyboard-interactive, then the
// password.
bool SshCaller::LogIn() {
  ssh_session s = session_.get();
  int status = ssh_userauth_none(s, nullptr);
  if (status == SSH_AUTH_SUCCESS) return true;
  if (status == SSH_AUTH_ERROR) return FailOnSession("authentication");
  const int methods = ssh_userauth_list(s, nullptr);
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
    // Tries the agent first, then each identity; a key that wants a
    // passphrase asks for it (AskPassphrase).
    status = ssh_userauth_publickey_auto(s, nullptr, nullptr);
    if (status == SSH_AUTH_SUCCESS) return true;
    if (status == SSH_AUTH_ERROR) return FailOnSession("authentication");
  }
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) && KeyboardInteractive()) return true;
  if ((methods & SSH_AUTH_METHOD_PASSWORD) && Password()) return true;
  if (!why_.empty()) return false;
  return Fail("authentication",
              "the host took none of the agent's keys nor the keys in " + HomeDirectory() +
                  "/.ssh" + (config_.ssh_key.empty() ? "" : " and " + config_.ssh_key) +
                  (questions_ && questions_->Served()
                       ? ", nor the answers given"
                       : ", and asking for a password needs a user at the display"));
}

// Each of the host's prompts asked on the prompt line; a host that asks
// nothing (a board that runs its own login) lets the caller in.
bool SshCaller::KeyboardInteractive() {
  ssh_session s = session_.get();
  int status = ssh_userauth_kbdint(s, nullptr, nullptr);
  while (status == SSH_AUTH_INFO) {
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    const std::string instruction = ssh_userauth_kbdint_getinstruction(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      const std::string prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      auto answer = Ask({instruction, prompt, echo == 0, nullptr, {}});
      if (!answer) return false;
      const int set = ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answer->c_str());
      Clear(*answer);
      if (set < 0) return false;
    }
    status = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return status == SSH_AUTH_SUCCESS;
}

// An empty password is a password too: boards that take anyone use it.
bool SshCaller::Password() {
  const std::string user = config_.user.empty() ? "" : config_.user + "@";
  auto password = Ask({"", "Password for " + user + name_ + ": ", true, nullptr, {}});
  if (!password) return false;
  const int status = ssh_userauth_password(session_.get(), nullptr, password->c_str());
  Clear(*password);
  if (status == SSH_AUTH_SUCCESS) return true;
  return Fail("authentication", "the password was refused");
}

bool SshCaller::OpenShell() {
  channel_.reset(ssh_channel_new(session_.get()));
  if (!channel_ || ssh_channel_open_session(channel_.get()) != SSH_OK)
    return FailOnSession("channel");
  if (ssh_channel_request_pty_size(channel_.get(), config_.terminal_type.c_str(), kScreenColumns,
                                   kScreenRows) != SSH_OK ||
      ssh_channel_request_shell(channel_.get()) != SSH_OK)
    return FailOnSession("channel");
  return true;
}

}  // namespace linux_side
