// A real OpenSSH sshd for tests and benchmarks, private to the test.
//
// `Sshd::start()` runs Debian's /usr/sbin/sshd on 127.0.0.1 (and ::1 when
// asked) at a free port, inside a private mount namespace (`unshare -m
// --propagation private`) in which:
//   - temporary copies of /etc/passwd, /etc/shadow and /etc/group add a test
//     user ("vlmtest", uid/gid 4242, shell /bin/sh) with a known password
//     (SshdOptions::password);
//   - a minimal /etc/pam.d/sshd (pam_unix, after a pam_exec step that
//     sleeps when a slow password check is asked for) is bind-mounted;
//   - a tmpfs covers /run (for /run/sshd).
// Nothing leaks out of the namespace: the host's files are untouched.
//
// Its configuration: own Ed25519 host key, AuthorizedKeysFile in the
// fixture's directory (already holding the client key pair below),
// StrictModes no, UsePAM yes, KbdInteractiveAuthentication yes,
// PasswordAuthentication yes, AllowTcpForwarding yes, Subsystem sftp
// internal-sftp, generous MaxStartups/MaxSessions (benchmarks open 50
// connections at once), LogLevel VERBOSE into log_path().
//
// The test user's home is a directory of the fixture (home_dir()), owned by
// the user, so SFTP tests can read and write there.
//
// Mount namespaces need root (CI runs as root). Where the server cannot be
// started, `start` returns nullptr and `unavailable_reason()` says why; tests
// use VLM_START_SSHD to skip with that message.
//
// Threads: an Sshd is used from one thread; `kill_sessions` may be called
// while clients are connected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vlm::test {

struct SshdOptions {
  bool ipv6 = false;                      // also listen on ::1
  std::vector<std::string> extra_config;  // sshd_config lines that override the defaults
  std::string password = "vlm-test-password";  // the test user's
  // Every password check (PAM's auth stack, which keyboard-interactive
  // runs too) first waits this long: a slow login. await_password_check
  // tells when one has begun.
  std::chrono::seconds password_check_delay{0};
};

class Sshd {
 public:
  static std::unique_ptr<Sshd> start(const SshdOptions& options = {});
  // Why the last `start` failed.
  static const std::string& unavailable_reason();

  // Stops the server and every session.
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  std::string user() const { return "vlmtest"; }
  std::string password() const { return password_; }
  std::filesystem::path home_dir() const { return dir_ / "home"; }

  // The authorised client key pair (Ed25519, no passphrase): private key
  // file (0600), its OpenSSH text, and the public key line.
  std::filesystem::path client_key_path() const { return dir_ / "client_key"; }
  std::string client_private_key() const;
  std::string client_public_key() const;
  // The authorised keys file (the client key's line first).
  std::filesystem::path authorized_keys_path() const { return dir_ / "authorized_keys"; }
  // Appends a public key line to the authorised keys.
  void authorize_key(const std::string& public_key_line);

  // The server's host key: "ssh-ed25519 <base64>" (no comment), its
  // "SHA256:..." fingerprint, and the public key file.
  std::string host_key() const { return host_key_; }
  std::string host_key_fingerprint() const { return host_key_fingerprint_; }
  std::filesystem::path host_key_pub_path() const { return dir_ / "host_ed25519_key.pub"; }

  // Waits until a password check has begun (SshdOptions::password_check_delay
  // set): the client is then waiting in its login.
  bool await_password_check(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::filesystem::path log_path() const { return dir_ / "sshd.log"; }
  std::string log_text() const;
  // Waits until the log holds `text` (sshd may log a step after the client
  // saw its outcome).
  bool await_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Kills (SIGKILL) the server side of every open session; the listener
  // keeps accepting. Clients see their connection drop without a
  // disconnect message.
  void kill_sessions();
  // Kills one session (a pid of session_pids()) with all its processes.
  void kill_session(pid_t session_pid);
  // Stops (SIGSTOP) or resumes (SIGCONT) every session process: a frozen
  // server answers nothing while its connections stay open.
  void freeze_sessions(bool frozen);
  // Ends the server and its sessions. Idempotent.
  void stop();

  // The sshd processes serving sessions (children of the listener), one per
  // connection.
  std::vector<pid_t> session_pids() const;

 private:
  Sshd() = default;

  std::filesystem::path dir_;
  std::string password_;
  uint16_t port_ = 0;
  std::string host_key_;
  std::string host_key_fingerprint_;
  std::unique_ptr<ChildProcess> server_;
};

// Runs a program to its end; its exit status (128 + signal for a signal)
// and what it printed on stdout.
struct ProgramResult {
  int status = -1;
  std::string out;
};
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Generates an OpenSSH key pair at `path` (and path.pub) with ssh-keygen:
// `type` "ed25519", "rsa" or "ecdsa"; an empty passphrase for none. Returns
// the private key text.
std::string generate_key_pair(const std::filesystem::path& path, const std::string& type,
                              const std::string& passphrase = "");

}  // namespace vlm::test

// In a GoogleTest body: starts an sshd into `var` (std::unique_ptr<Sshd>) or
// skips the test with the reason.
#define VLM_START_SSHD(var, ...)                                                                   \
  auto var = ::vlm::test::Sshd::start(__VA_ARGS__);                                                \
  if (!var) GTEST_SKIP() << "no test sshd: " << ::vlm::test::Sshd::unavailable_reason()
