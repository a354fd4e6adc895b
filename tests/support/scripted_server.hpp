// A scripted SSH server (libssh's ssh_bind) for what OpenSSH cannot be made
// to do: many or slow keyboard-interactive rounds, a refused pseudo
// terminal or shell, a disconnect with a chosen description, a subsystem
// that never answers, a server that stops answering (after authentication
// or right after the key exchange), keepalives answered with no reply, a
// connection that drops right after sending.
//
// It listens on 127.0.0.1 at a free port with its own Ed25519 host key and
// serves any number of connections, one thread each. Authentication is by
// password (the user name is not checked) and/or keyboard-interactive as
// the options say. Session channels accept "pty-req", "shell" and
// "subsystem" (each refusable); other channel types are refused ("direct-
// tcpip" is accepted with `send_then_drop`); a granted shell prints
// `shell_banner`; with `sftp` set, the "sftp" subsystem is served by it
// (scripted_sftp.hpp) until its channel ends.
//
// Threads: the server runs on its own threads; the accessors copy under a
// lock and may be called from the test thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_sftp.hpp"

namespace vlm::test {

struct ScriptedServerOptions {
  bool password_auth = true;
  std::string password = "scripted-password";
  // Keyboard-interactive: `kbdint_rounds` information requests, each with
  // `kbdint_prompts`, then success when the last answers held the password
  // (or always, with kbdint_accept_always). 0 rounds: not offered.
  int kbdint_rounds = 0;
  std::vector<std::string> kbdint_prompts = {"Password: "};
  bool kbdint_accept_always = false;
  // A slow server: each keyboard-interactive answer waits this long.
  std::chrono::milliseconds kbdint_delay{0};

  bool refuse_pty = false;
  bool refuse_shell = false;
  std::string shell_banner = "scripted shell ready\r\n";
  // 100 ms after a shell is granted (and its banner sent), say goodbye
  // with this description (reason code 11).
  std::optional<std::string> disconnect_after_shell;
  // Once authenticated, read nothing more and answer nothing (a frozen
  // server).
  bool silent_after_auth = false;
  // Right after the key exchange, read nothing more and answer nothing:
  // the client waits in authentication.
  bool silent_after_key_exchange = false;
  // Answer each keepalive@openssh.com with SSH_MSG_IGNORE instead of a
  // reply. To the client that is what SSH_MSG_UNIMPLEMENTED from a server
  // without global requests is (libssh lets a server send no such
  // message): a sign of life that leaves its request unanswered.
  bool keepalive_answered_by_ignore = false;
  // On the first shell granted (after its banner) or "direct-tcpip" channel
  // opened: send these bytes on that channel, as fast as its window allows,
  // then drop the connection: the TCP connection ends (FIN) with no end of
  // data, no channel close and no goodbye.
  std::optional<std::string> send_then_drop;
  // With send_then_drop: runs on the session's thread once those bytes were
  // sent, right before the drop (a test holds the drop there until its
  // client is where it wants it). The server reads nothing meanwhile.
  std::function<void()> before_drop;
  // Accept subsystem requests and then never answer on that channel.
  bool silent_subsystem = true;
  // Serve the "sftp" subsystem with this (shared by every connection).
  std::shared_ptr<ScriptedSftp> sftp;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  std::string host_key() const { return host_key_; }                // "ssh-ed25519 <base64>"
  std::string host_key_fingerprint() const { return fingerprint_; }  // "SHA256:..."

  // The answers of every keyboard-interactive round, in order.
  std::vector<std::vector<std::string>> kbdint_answers() const;
  // Subsystem requests received, by every connection together.
  int subsystem_requests() const;
  // keepalive@openssh.com requests received, session channels opened, and
  // opens of other channel types (all refused), by every connection
  // together.
  int keepalives() const;
  int channels_opened() const;
  int channels_refused() const;
  // How each session ended as libssh saw it, e.g.
  // "Received SSH_MSG_DISCONNECT: 11:bye".
  std::vector<std::string> session_ends() const;
  // Waits until `count` sessions have ended.
  bool await_session_ends(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(void* session);
  void serve_sftp(void* channel);
  void answer_global_request(void* session, void* message);

  ScriptedServerOptions options_;
  void* bind_ = nullptr;
  uint16_t port_ = 0;
  std::string host_key_;
  std::string fingerprint_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<int> session_fds_;
  std::vector<std::vector<std::string>> kbdint_answers_;
  std::vector<std::string> session_ends_;
  int subsystem_requests_ = 0;
  int keepalives_ = 0;
  int channels_opened_ = 0;
  int channels_refused_ = 0;
};

}  // namespace vlm::test
