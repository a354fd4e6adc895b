// vlm-test-sshd: starts the test sshd (sshd_fixture.hpp) for tests written
// in other languages (the interface's end-to-end tests), prints one JSON
// line describing it, and stops it when its standard input closes.
//
//   vlm-test-sshd [--ipv6]
//   {"host":"127.0.0.1","port":40717,"user":"vlmtest","password":"...",
//    "clientKeyPath":"/tmp/.../client_key","clientPrivateKey":"-----BEGIN...",
//    "authorizedKeysPath":"/tmp/.../authorized_keys",
//    "clientPublicKey":"ssh-ed25519 ...","hostKey":"ssh-ed25519 ...",
//    "hostKeyFingerprint":"SHA256:...","homeDir":"/tmp/.../home",
//    "logPath":"/tmp/.../sshd.log","ipv6":false}
// Exit status 0; 77 (and {"skip":"<reason>"}) where no sshd can be started.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/sshd_fixture.hpp"

int main(int argc, char** argv) {
  vlm::test::SshdOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ipv6") == 0) {
      options.ipv6 = true;
    } else {
      std::fprintf(stderr, "usage: vlm-test-sshd [--ipv6]\n");
      return 2;
    }
  }
  auto sshd = vlm::test::Sshd::start(options);
  if (!sshd) {
    std::printf("%s\n", nlohmann::json({{"skip", vlm::test::Sshd::unavailable_reason()}}).dump().c_str());
    return 77;
  }
  const nlohmann::json described = {
      {"host", sshd->host()},
      {"port", sshd->port()},
      {"user", sshd->user()},
      {"password", sshd->password()},
      {"clientKeyPath", sshd->client_key_path().string()},
      {"clientPrivateKey", sshd->client_private_key()},
      {"clientPublicKey", sshd->client_public_key()},
      {"authorizedKeysPath", sshd->authorized_keys_path().string()},
      {"hostKey", sshd->host_key()},
      {"hostKeyFingerprint", sshd->host_key_fingerprint()},
      {"homeDir", sshd->home_dir().string()},
      {"logPath", sshd->log_path().string()},
      {"ipv6", options.ipv6},
  };
  std::printf("%s\n", described.dump().c_str());
  std::fflush(stdout);
  char sink[256];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  return 0;
}
