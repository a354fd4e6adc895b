/*
 * Starts dropbear or tinysshd for a test, each as a shell script in a private mount namespace, in
 * a process group of its own. start first checks for root and for the server binary, then builds a
 * working directory: a client key pair, the test user's home with authorized_keys and their
 * permissions, and the user files. Dropbear is spawned once per attempt and listens itself. For
 * tinysshd the fixture listens, and an accept thread spawns one tinysshd per connection. Every
 * spawned group is recorded under mutex_, and the destructor kills and reaps each one before it
 * removes the directory.
 */
#include "support/other_sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/server_sandbox.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace vlm::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The bind mount target made in spawn's script, and the home written into the test user's files.
constexpr const char* kHomeInNamespace = "/run/vlm-home";

// A function-local static, so the reason survives a failed start, which returns nullptr and leaves
// no fixture to hold it.
std::string& last_reason() {
  static std::string reason;
  return reason;
}

// Whether something listens on 127.0.0.1:`port` (from /proc/net/tcp, so
// that no test connection shows in the server's log).
bool listening(uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is the kernel's LISTEN state in this table.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

void own_by_test_user(const fs::path& path, fs::perms perms) {
  // The test user's uid is passed as the group id as well.
  if (::chown(path.c_str(), kTestUid, kTestUid) != 0) throw std::runtime_error("chown failed: " + path.string());
  fs::permissions(path, perms);
}

}  // namespace

const std::string& OtherSshd::unavailable_reason() { return last_reason(); }

// Each failed check sets last_reason() and returns nullptr before anything is made on disk. Once
// the directory exists, a failed server start drops the fixture, whose destructor kills what was
// spawned and removes the directory.
std::unique_ptr<OtherSshd> OtherSshd::start(OtherServer server) {
  const std::string program = server == OtherServer::Dropbear ? "/usr/sbin/dropbear" : "/usr/sbin/tinysshd";
  if (::geteuid() != 0) {
    last_reason() = "the test servers need root for their private mount namespace";
    return nullptr;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    last_reason() = program + " is missing (scripts/install-deps installs it)";
    return nullptr;
  }
  // Plain new, because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<OtherSshd> fixture(new OtherSshd());
  fixture->server_ = server;
  fixture->dir_ = make_server_dir("vlm-other-sshd-");
  const fs::path& dir = fixture->dir_;

  generate_key_pair(dir / "client_key", "ed25519");
  const fs::path ssh_dir = dir / "home" / ".ssh";
  fs::create_directories(ssh_dir);
  write_text(ssh_dir / "authorized_keys", read_text(dir / "client_key.pub"));
  // Home becomes 0755, .ssh 0700 and authorized_keys 0600, all owned by the test user.
  own_by_test_user(dir / "home", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  own_by_test_user(ssh_dir, fs::perms::owner_all);
  own_by_test_user(ssh_dir / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
  write_test_user_files(dir, kHomeInNamespace, fixture->password());

  const bool started = server == OtherServer::Dropbear ? fixture->start_dropbear() : fixture->start_tinysshd();
  if (!started) return nullptr;
  return fixture;
}

bool OtherSshd::start_dropbear() {
  if (run_program({"/usr/bin/dropbearkey", "-t", "ed25519", "-f", (dir_ / "host_key").string()}).status != 0) {
    last_reason() = "dropbearkey failed";
    return false;
  }
  // Up to five attempts, each on a fresh free_port(), in case another process takes the port
  // before dropbear binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    // With io of -1, dropbear's stdin and stdout are /dev/null; "$1" expands inside the namespace
    // script to the fixture's directory.
    const pid_t group = spawn("/usr/sbin/dropbear -F -E -p 127.0.0.1:" + std::to_string(port_) +
                                  " -r \"$1/host_key\"",
                              -1);
    // Each attempt waits up to 10 s, checking every 5 ms, until the port shows LISTEN or the
    // spawned group leader exits.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (listening(port_)) return true;
      // With POSIX_SPAWN_SETPGROUP and group 0, the leader's pid is also the group id, so this
      // reaps the shell or server that exited.
      if (::waitpid(group, nullptr, WNOHANG) == group) break;
      std::this_thread::sleep_for(5ms);
    }
    // Each failed attempt overwrites the reason with the log so far, so after the fifth the latest
    // log is kept.
    last_reason() = "dropbear did not start: " + log_text();
  }
  return false;
}

bool OtherSshd::start_tinysshd() {
  if (run_program({"/usr/sbin/tinysshd-makekey", (dir_ / "keys").string()}).status != 0) {
    last_reason() = "tinysshd-makekey failed";
    return false;
  }
  // tinysshd cannot listen, so the fixture binds a loopback socket at a kernel-chosen port, with a
  // backlog of 16.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    last_reason() = "no listener for tinysshd";
    return false;
  }
  port_ = ntohs(address.sin_port);
  // port_ is set before the thread starts.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void OtherSshd::accept_loop() {
  while (!stopping_) {
    pollfd watch{listener_, POLLIN, 0};
    // The 50 ms poll timeout lets the loop notice stopping_ within about 50 ms while no connection
    // comes.
    if (::poll(&watch, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // The accepted socket becomes tinysshd's stdin and stdout.
    spawn("/usr/sbin/tinysshd -v \"$1/keys\"", connection);
    ::close(connection);
  }
}

pid_t OtherSshd::spawn(const std::string& command, int io) {
  // set -e aborts the script before exec if any mount or mkdir fails; the tmpfs over /run, mode
  // 0755, holds the bind of the prepared home; the server's stderr is appended to server.log.
  const std::string script = "set -e\n" + mount_test_user_files("$1") +
                             "mount -t tmpfs -o mode=0755 tmpfs /run\n"
                             "mkdir /run/vlm-home\n"
                             "mount --bind \"$1/home\" /run/vlm-home\n"
                             "exec " +
                             command + " 2>>\"$1/server.log\"\n";
  const std::vector<std::string> args = in_private_namespace(script, dir_.string());
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The same descriptor goes to both stdin and stdout, the inetd form tinysshd expects.
  if (io >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, io, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child the leader of a new process group, so kill(-pid) in the destructor
  // reaches the server and every session it forks.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, and runs argv[0] as a path
  // without searching PATH.
  const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("posix_spawn failed");
  // The accept thread also calls spawn, so groups_ is appended under the lock.
  std::lock_guard lock(mutex_);
  groups_.push_back(pid);
  return pid;
}

OtherSshd::~OtherSshd() {
  // The acceptor is joined before anything is torn down; after the join no other thread touches
  // groups_, so it is read below without the mutex.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  // SIGKILL to the negative id reaches the whole group; waitpid reaps the leader.
  for (const pid_t group : groups_) {
    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  fs::remove_all(dir_, ignored);
}

std::string OtherSshd::name() const { return server_ == OtherServer::Dropbear ? "dropbear" : "tinysshd"; }

std::string OtherSshd::user() const { return kTestUser; }

std::string OtherSshd::client_private_key() const { return read_text(dir_ / "client_key"); }

std::string OtherSshd::log_text() const {
  // A missing log gives an empty string.
  std::ifstream in(dir_ / "server.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace vlm::test
