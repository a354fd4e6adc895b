/*
 * Helpers for running a real SSH server under a test user. They provide a temp directory that
 * others can enter, a loopback port free for IPv4 and optionally IPv6, copies of passwd, group and
 * shadow with the test user appended, and shell lines that bind-mount those copies over /etc.
 * write_test_user_files fills the directory whose files the lines from mount_test_user_files
 * mount. in_private_namespace runs such a script in its own mount namespace, so the mounts stay
 * out of the host's namespace.
 */
#include "support/server_sandbox.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/temp_home.hpp"

namespace vlm::test {
namespace fs = std::filesystem;

namespace {

std::string password_hash(const std::string& password) {
  crypt_data data{};
  // SHA-512 crypt ($6$) with a fixed salt, so the same password always gives the same hash; a
  // result starting with '*' signals failure.
  const char* hash = ::crypt_r(password.c_str(), "$6$vlmtestsalt$", &data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt failed");
  return hash;
}

}  // namespace

fs::path make_server_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Opens the directory to 0755, since mkdtemp creates it 0700 and the server must be able to
  // enter it.
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return pattern;
}

uint16_t free_port(bool ipv6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel pick a port, which getsockname then reads back.
    if (::bind(v4, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(v4);
      continue;
    }
    const uint16_t port = ntohs(addr.sin_port);
    bool ok = true;
    // The IPv4 socket stays bound while IPv6 tries the same port; if that port is taken there, a
    // new round starts, for up to 20 rounds.
    if (ipv6) {
      const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 addr6{};
      addr6.sin6_family = AF_INET6;
      addr6.sin6_addr = in6addr_loopback;
      addr6.sin6_port = htons(port);
      ok = ::bind(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0;
      ::close(v6);
    }
    ::close(v4);
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

void write_test_user_files(const fs::path& dir, const fs::path& home, const std::string& password) {
  const std::string id = std::to_string(kTestUid);
  write_text(dir / "passwd", read_text("/etc/passwd") + kTestUser + ":x:" + id + ":" + id + ":vlm test:" +
                                 home.string() + ":/bin/sh\n");
  write_text(dir / "group", read_text("/etc/group") + kTestUser + ":x:" + id + ":\n");
  // The fields after the hash: last change on day 19000, minimum 0, maximum 99999 and warning 7.
  write_text(dir / "shadow", read_text("/etc/shadow") + kTestUser + ":" + password_hash(password) +
                                 ":19000:0:99999:7:::\n");
  // Restricted to the owner, like the real shadow file.
  fs::permissions(dir / "shadow", fs::perms::owner_read | fs::perms::owner_write);
}

std::string mount_test_user_files(const std::string& dir) {
  std::string lines;
  for (const char* file : {"passwd", "shadow", "group"}) {
    lines += std::string("mount --bind \"") + dir + "/" + file + "\" /etc/" + file + "\n";
  }
  return lines;
}

std::vector<std::string> in_private_namespace(const std::string& script, const std::string& arg) {
  // setpriv kills the shell if its parent dies, and unshare gives it a private mount namespace;
  // after -c, "sh" becomes $0 and arg becomes $1.
  return {"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/unshare", "-m", "--propagation", "private",
          "/bin/sh",          "-c",          script, "sh",               arg};
}

}  // namespace vlm::test
