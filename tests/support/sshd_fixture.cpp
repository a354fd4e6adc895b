/*
 * Starts a real sshd for tests inside a private mount namespace and tears it down together with
 * every session process. start checks for root and the needed tools and fills a fresh directory
 * with host and client key pairs, the authorised keys, a PAM stack and the test user's files. It
 * then tries up to five free ports, writing sshd_config for each and polling sshd.log until sshd
 * reports that it is listening. Failures leave their reason in one shared string that
 * unavailable_reason returns. Session control reads /proc to find the listener's descendants, and
 * freezes a tree with SIGSTOP before killing it so that a process forking meanwhile is caught too.
 */
#include "support/sshd_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/server_sandbox.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shared by start and unavailable_reason; being one function-local static, each failed start
// overwrites the previous reason, and a successful start leaves it as it was.
std::string& last_reason() {
  static std::string reason;
  return reason;
}

// A text without a newline comes back whole, since npos as the length takes the rest.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// "<type> <base64>" of a public key line (the comment dropped).
std::string key_without_comment(const std::string& line) {
  // E.g. "ssh-ed25519 AAAA vlm-test\n": second is the blank before "vlm-test", giving "ssh-ed25519
  // AAAA"; with only one blank, second is npos and the line is kept up to its newline.
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  return first_line(line.substr(0, second));
}

struct ProcessState {
  char state = 0;  // as ps shows it: R, S, T (stopped), Z ...
  pid_t parent = -1;
};

// Nullopt once the process is gone.
std::optional<ProcessState> state_of(pid_t pid) {
  // Read with plain calls: a process that ends between the open and the
  // read fails it with ESRCH, which a std::ifstream turns into an exception.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // A pid already reaped has no /proc entry, which counts as gone.
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<size_t>(got));
  // "pid (comm) state ppid ...": comm may hold blanks, so parse after ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // E.g. "812 (sshd: vlmtest) S 790 ...": rfind takes the last ')', so a ')' inside comm does not
  // cut it short; skipping ") " leaves "S 790 ...", giving state 'S' and parent 790.
  std::istringstream rest(text.substr(close + 2));
  ProcessState found;
  rest >> found.state >> found.parent;
  return found;
}

pid_t parent_of(pid_t pid) {
  const auto found = state_of(pid);
  // -1 for a vanished process never matches a real pid, so descendants leaves it out.
  return found ? found->parent : -1;
}

// Waits (a few seconds at most) until `pid` has stopped or ended: SIGSTOP
// takes effect some time after kill() returns, and until then the process
// may still fork.
void await_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const auto found = state_of(pid);
    // T is stopped, Z a zombie, X dead: in none of them can the process still fork.
    if (!found || found->state == 'T' || found->state == 'Z' || found->state == 'X') return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Every descendant of `root`, parents before children.
std::vector<pid_t> descendants(pid_t root) {
  // One snapshot of /proc: processes born after it are missed, which kill_trees covers by
  // rescanning.
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries that are not processes, such as "self" or "sys".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    all.emplace_back(pid, parent_of(pid));
  }
  std::vector<pid_t> found{root};
  // Breadth-first: found grows while it is walked, so grandchildren are reached and each parent
  // precedes its children; root 10 with child 11 and grandchild 12 gives {10, 11, 12}, and erasing
  // the root leaves {11, 12}.
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

}  // namespace

// Stdin is closed first, so a program that reads it sees end of input instead of waiting; each
// output line gets its newline back, and a program not done within 60s gets status -1.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildProcess child(argv, env);
  child.close_stdin();
  ProgramResult result;
  while (auto line = child.read_line(60s)) result.out += *line + "\n";
  result.status = child.wait(60s).value_or(-1);
  return result;
}

std::string generate_key_pair(const fs::path& path, const std::string& type, const std::string& passphrase) {
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "vlm-test", "-f",
                                path.string()};
  if (type == "rsa") {
    argv.insert(argv.end(), {"-b", "2048"});
  }
  // Old files go first so that ssh-keygen does not stop at its question whether to overwrite them.
  fs::remove(path);
  fs::remove(path.string() + ".pub");
  const auto result = run_program(argv);
  if (result.status != 0) throw std::runtime_error("ssh-keygen failed for " + path.string());
  return read_text(path);
}

const std::string& Sshd::unavailable_reason() { return last_reason(); }

std::unique_ptr<Sshd> Sshd::start(const SshdOptions& options) {
  if (::geteuid() != 0) {
    last_reason() = "the test sshd needs root for its private mount namespace";
    return nullptr;
  }
  // Each missing tool is reported by name before anything is created on disk.
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/ssh-keygen"}) {
    if (::access(tool, X_OK) != 0) {
      last_reason() = std::string(tool) + " is missing (scripts/install-deps installs it)";
      return nullptr;
    }
  }

  // The constructor is private, which is why make_unique cannot be used.
  std::unique_ptr<Sshd> sshd(new Sshd());
  sshd->password_ = options.password;
  // The test user must reach its home and the authorised keys.
  sshd->dir_ = make_server_dir("vlm-sshd-");
  const fs::path& dir = sshd->dir_;
  fs::create_directories(sshd->home_dir());
  // Owner and group both become 4242, the id the test user is given in the passwd and group files.
  if (::chown(sshd->home_dir().c_str(), kTestUid, kTestUid) != 0) throw std::runtime_error("chown home failed");

  generate_key_pair(dir / "host_ed25519_key", "ed25519");
  sshd->host_key_ = key_without_comment(read_text(sshd->host_key_pub_path()));
  // Output reads like "256 SHA256:<hash> vlm-test (ED25519)": the first field, the key's bits, is
  // skipped and the second kept as the fingerprint.
  const auto listed = run_program({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", sshd->host_key_pub_path()});
  {
    std::istringstream fields(listed.out);
    std::string bits;
    fields >> bits >> sshd->host_key_fingerprint_;
  }
  generate_key_pair(sshd->client_key_path(), "ed25519");
  write_text(sshd->authorized_keys_path(), sshd->client_public_key() + "\n");
  // Mode 0644; with StrictModes no in the config, sshd does not insist on these modes anyway.
  fs::permissions(sshd->authorized_keys_path(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);

  write_test_user_files(dir, sshd->home_dir(), sshd->password());
  std::string slow_check;
  // pam_exec runs slow_check ahead of pam_unix: it creates the password-check-started marker that
  // await_password_check polls for, then sleeps the asked number of seconds, so every password
  // check is delayed.
  if (options.password_check_delay.count() > 0) {
    write_text(dir / "slow_check", ": > \"" + (dir / "password-check-started").string() + "\"\nexec /bin/sleep " +
                                       std::to_string(options.password_check_delay.count()) + "\n");
    slow_check = "auth required pam_exec.so quiet /bin/sh " + (dir / "slow_check").string() + "\n";
  }
  write_text(dir / "pam_sshd",
             slow_check +
             "auth required pam_unix.so nodelay\n"
             "account required pam_unix.so\n"
             "password required pam_unix.so\n"
             "session required pam_unix.so\n");

  // The script gets the fixture directory as $1; set -e ends it at any failing mount before sshd
  // starts, and exec replaces the shell with sshd in the foreground (-D), logging to sshd.log.
  const std::string script =
      "set -e\n" + mount_test_user_files("$1") +
      "mount --bind \"$1/pam_sshd\" /etc/pam.d/sshd\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -m 0755 /run/sshd\n"
      "exec /usr/sbin/sshd -D -f \"$1/sshd_config\" -E \"$1/sshd.log\"\n";

  // A port is only known free when free_port checks it, so another process may bind it first; up
  // to five ports are tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sshd->port_ = free_port(options.ipv6);
    // sshd takes the first value of each keyword: the extra lines go first.
    std::string config;
    for (const auto& line : options.extra_config) config += line + "\n";
    config += "Port " + std::to_string(sshd->port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n";
    if (options.ipv6) config += "ListenAddress ::1\n";
    config += "HostKey " + (dir / "host_ed25519_key").string() + "\n" +
              "AuthorizedKeysFile " + sshd->authorized_keys_path().string() +
              "\n"
              "PidFile none\n"
              "StrictModes no\n"
              "UsePAM yes\n"
              "KbdInteractiveAuthentication yes\n"
              "PasswordAuthentication yes\n"
              "PubkeyAuthentication yes\n"
              "PermitRootLogin no\n"
              "AllowUsers vlmtest\n"
              "AllowTcpForwarding yes\n"
              "Subsystem sftp internal-sftp\n"
              "MaxStartups 500\n"
              "MaxSessions 100\n"
              "UseDNS no\n"
              "PrintMotd no\n"
              "PrintLastLog no\n"
              "LogLevel VERBOSE\n";
    write_text(dir / "sshd_config", config);
    // A log left by a failed attempt would otherwise count its own "Server listening on" lines.
    fs::remove(sshd->log_path());

    sshd->server_ = std::make_unique<ChildProcess>(in_private_namespace(script, dir.string()));
    // One "Server listening on" line per ListenAddress: two once ::1 is added.
    const size_t wanted = options.ipv6 ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = sshd->log_text();
      size_t listening = 0;
      for (size_t at = log.find("Server listening on"); at != std::string::npos;
           at = log.find("Server listening on", at + 1)) {
        ++listening;
      }
      if (listening >= wanted) return sshd;
      // A server that has already exited will never listen, so the deadline is not waited out.
      if (sshd->server_->wait(0ms)) break;
      std::this_thread::sleep_for(5ms);
    }
    last_reason() = "sshd did not start: " + sshd->log_text();
    // A server still running but not listening after 10s has an empty wait(0ms), so it is dropped
    // and the next attempt tries a new port.
    if (sshd->server_->wait(0ms) && *sshd->server_->wait(0ms) != 255) {
      // Not a lost race for the port (sshd exits 255 then): do not retry.
      if (sshd->log_text().empty()) last_reason() = "unshare/mount failed (mount namespaces not permitted?)";
      break;
    }
    sshd->server_.reset();
  }
  // Reached after five lost races or one hard failure; last_reason then holds the last attempt's
  // log or the mount message.
  return nullptr;
}

// stop runs first so that no server process still writes into dir_ while it is removed; removal
// errors are ignored rather than thrown from a destructor.
Sshd::~Sshd() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string Sshd::client_private_key() const { return read_text(client_key_path()); }

std::string Sshd::client_public_key() const { return first_line(read_text(client_key_path().string() + ".pub")); }

void Sshd::authorize_key(const std::string& public_key_line) {
  // Only the key's first line is appended; sshd reads this file at each login, so the key counts
  // from the next connection on without a restart.
  std::ofstream(authorized_keys_path(), std::ios::app) << first_line(public_key_line) << "\n";
}

std::string Sshd::log_text() const {
  std::ifstream in(log_path());
  // A log that does not exist yet reads as empty text.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool Sshd::await_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole log is reread every 5ms, so a match may also come from an earlier connection's
  // lines.
  while (log_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool Sshd::await_password_check(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The marker is never removed: once one check has begun, every later call returns true at once.
  while (!fs::exists(dir_ / "password-check-started")) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<pid_t> Sshd::session_pids() const {
  // Empty after stop, when no server runs.
  if (!server_) return {};
  std::vector<pid_t> children;
  for (const pid_t pid : descendants(server_->pid())) {
    if (parent_of(pid) == server_->pid()) children.push_back(pid);
  }
  return children;
}

namespace {

// Kills `roots` and all their descendants. A session may be forking at that
// moment (sshd forks its post-authentication child right after answering
// the client): stop the tree first, each process seen stopped before its
// children are looked for, rescanning until nothing new appears, so that no
// child escapes to init holding the connection.
void kill_trees(const std::vector<pid_t>& roots) {
  // Each pid enters frozen once, so it is stopped once and killed once, however many rounds see
  // it.
  std::set<pid_t> frozen;
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> added;
    for (const pid_t root : roots) {
      std::vector<pid_t> tree = descendants(root);
      tree.insert(tree.begin(), root);
      for (const pid_t pid : tree) {
        if (frozen.insert(pid).second) {
          ::kill(pid, SIGSTOP);
          added.push_back(pid);
        }
      }
    }
    // A round that finds nothing new means every frozen process was seen stopped before its
    // children were listed; at most 100 rounds are made.
    if (added.empty()) break;
    // Only the newly frozen are awaited; the next scan then lists children that a fork in flight
    // had not yet produced.
    for (const pid_t pid : added) await_stopped(pid);
  }
  // SIGKILL comes only once the whole tree is frozen, so no process is left running that could
  // still fork.
  for (const pid_t pid : frozen) ::kill(pid, SIGKILL);
}

}  // namespace

// Each child of the listener with its whole tree; the listener is not among them, so it keeps
// accepting.
void Sshd::kill_sessions() { kill_trees(session_pids()); }

void Sshd::kill_session(pid_t session_pid) { kill_trees({session_pid}); }

void Sshd::freeze_sessions(bool frozen) {
  if (!server_) return;
  // Every descendant, but not the listener itself; processes forked after this one scan are not
  // signalled.
  for (const pid_t pid : descendants(server_->pid())) ::kill(pid, frozen ? SIGSTOP : SIGCONT);
}

void Sshd::stop() {
  if (!server_) return;
  // Sessions go first so none outlives the listener.
  kill_sessions();
  ::kill(server_->pid(), SIGTERM);
  // SIGTERM gets 5s of grace before SIGKILL.
  if (!server_->wait(5s)) ::kill(server_->pid(), SIGKILL);
  // An empty server_ makes later calls, including the destructor's, return at once.
  server_.reset();
}

}  // namespace vlm::test
