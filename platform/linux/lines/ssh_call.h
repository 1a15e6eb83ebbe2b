// Private to the lines: an SSH call's steps, on libssh, on the thread
// that makes the call: the TCP connection, the key exchange, the host's
// key against the known hosts file, the login and the shell's channel.
// Questions for the user (an unknown host key, a password) go through
// LineQuestions when they are served; without them the call refuses what
// it would have asked. Another thread may Cancel the call at any step.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/lines/lines.h"
#include "platform/posix/fd.h"

namespace linux_side {

struct SshSessionFree {
  void operator()(ssh_session session) const;
};
using SshSession = std::unique_ptr<ssh_session_struct, SshSessionFree>;

struct SshChannelFree {
  void operator()(ssh_channel channel) const;
};
using SshChannel = std::unique_ptr<ssh_channel_struct, SshChannelFree>;

// A refused host key: nothing was sent, and the program ends with this.
inline constexpr int kExitHostKeyRefused = 2;

class SshCaller {
 public:
  SshCaller(LineConfig config, std::shared_ptr<LineNotes> notes,
            std::shared_ptr<LineQuestions> questions);
  // Makes the call; false and why ("host key: ...") when a step fails.
  bool Call(std::string& why);
  // Once Call succeeded: the call's socket, its session and its shell's
  // channel (the socket is to be closed after the session is freed).
  posix::UniqueFd TakeSocket() { return std::move(socket_); }
  SshSession TakeSession() { return std::move(session_); }
  SshChannel TakeChannel() { return std::move(channel_); }
  // Any thread: the call gives up; a step under way fails at once and a
  // question asked is withdrawn.
  void Cancel();

 private:
  bool Fail(const std::string& step, const std::string& what);
  bool FailOnSession(const std::string& step);
  bool RefuseKey(const std::string& what);
  bool Configure();
  bool CheckHostKey();
  bool AskAboutKey(ssh_key key, bool& remember);
  bool LogIn();
  bool KeyboardInteractive();
  bool Password();
  std::optional<std::string> Ask(LineQuestions::Question question);
  // libssh's question for a key's passphrase: 0 with it in buffer, or -1
  // (the key is passed over).
  static int AskPassphrase(const char* prompt, char* buffer, std::size_t size, int echo, int verify,
                           void* caller);
  bool OpenShell();

  LineConfig config_;
  std::shared_ptr<LineNotes> notes_;
  std::shared_ptr<LineQuestions> questions_;
  std::string name_;  // as the known hosts file names the host
  std::string file_;  // the known hosts file
  std::string why_;
  posix::UniqueFd socket_;  // before the session: closed after it is freed
  SshSession session_;
  SshChannel channel_;
  ssh_callbacks_struct callbacks_{};
  std::atomic<bool> cancelled_{false};
  std::mutex socket_lock_;
  int socket_fd_ = -1;  // while the call is made, for Cancel to shut down
};

}  // namespace linux_side
