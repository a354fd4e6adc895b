// In-process helpers for the SSH tests: the recording Emitter, an in-memory
// known-hosts store, and Hosts that point at the test sshd.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ssh/trust.hpp"
#include "support/recording_emitter.hpp"
#include "support/scripted_server.hpp"
#include "support/sshd_fixture.hpp"
#include "vault/records.hpp"

namespace vlm::test {

// known_hosts.json stand-in for module tests.
class MemoryKnownHosts {
 public:
  std::vector<vault::KnownHost> hosts;
  int saves = 0;
  ssh::KnownHostsStore store();

 private:
  std::mutex mutex_;
};

// A Host for the scripted server, by password, its key trusted in `known`.
vault::Host scripted_host(const ScriptedServer& server, MemoryKnownHosts& known, bool keepalive = true);
// A Host for the test sshd, authenticating with its password.
vault::Host sshd_host(const Sshd& sshd, bool keepalive = true);
// A Host with authKind "identity" and a Vault holding that identity.
std::pair<vault::Host, vault::Vault> sshd_identity_host(const Sshd& sshd, const std::string& private_key,
                                                        std::optional<std::string> passphrase = std::nullopt);
// The test sshd's key as a KnownHost entry.
vault::KnownHost sshd_known_host(const Sshd& sshd, const std::string& hostname = "127.0.0.1");

}  // namespace vlm::test
