// SSH servers other than OpenSSH for interoperability tests: Debian's
// dropbear and tinysshd, private to the test, on 127.0.0.1 at a free port.
//
// Each runs in a private mount namespace (server_sandbox.hpp) in which the
// test user's home is /run/vlm-home (a tmpfs covers /run, mode 0755:
// tinysshd refuses keys below a directory that others may write), holding
// .ssh/authorized_keys with the fixture's Ed25519 client key.
//   - dropbear listens itself: password or public key.
//   - tinysshd serves one connection on its standard input and output, as
//     from inetd: the fixture accepts each connection and starts a tinysshd
//     for it. Public keys (Ed25519) only.
// The servers' messages go to log_text(). Every server process (with its
// sessions: each server runs in a process group of its own) is killed when
// the fixture goes.
//
// Needs root, as the test sshd; where a server cannot be started, `start`
// returns nullptr and `unavailable_reason()` says why.
//
// Threads: used from one thread; tinysshd's connections are accepted on a
// thread of the fixture's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {

enum class OtherServer { Dropbear, Tinysshd };

class OtherSshd {
 public:
  static std::unique_ptr<OtherSshd> start(OtherServer server);
  // Why the last `start` failed.
  static const std::string& unavailable_reason();

  ~OtherSshd();
  OtherSshd(const OtherSshd&) = delete;
  OtherSshd& operator=(const OtherSshd&) = delete;

  std::string name() const;  // "dropbear" or "tinysshd"
  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  std::string user() const;
  std::string password() const { return "vlm-other-password"; }
  // The authorised client key (Ed25519, no passphrase), OpenSSH text.
  std::string client_private_key() const;
  std::string log_text() const;

 private:
  OtherSshd() = default;
  bool start_dropbear();
  bool start_tinysshd();
  void accept_loop();
  // Starts the namespace's script running `command` (with stdin and stdout
  // on `io` when given) in a process group of its own.
  pid_t spawn(const std::string& command, int io);

  OtherServer server_ = OtherServer::Dropbear;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  int listener_ = -1;  // tinysshd's
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<pid_t> groups_;  // every process group started
};

}  // namespace vlm::test
