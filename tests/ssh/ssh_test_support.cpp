/*
 * Test fixtures for the SSH code: an in-memory known-hosts store and vault Hosts aimed at the
 * scripted server or the test sshd. The store's load and update closures capture `this` and share
 * one mutex, so the MemoryKnownHosts must outlive the store. scripted_host seeds the store with
 * the server's ed25519 key, so its Host is trusted at once.
 */
#include "ssh/ssh_test_support.hpp"

#include "common/base64.hpp"

namespace vlm::test {

ssh::KnownHostsStore MemoryKnownHosts::store() {
  ssh::KnownHostsStore store;
  // Returns a copy taken under the lock, so a caller never sees an update half done.
  store.load = [this]() -> Result<std::vector<vault::KnownHost>> {
    std::lock_guard lock(mutex_);
    return hosts;
  };
  // The change edits a copy, which is committed only when the callback returns true; saves counts
  // commits, so a test can tell a write from a no-op.
  store.update = [this](const std::function<bool(std::vector<vault::KnownHost>&)>& change) -> Status {
    std::lock_guard lock(mutex_);
    auto copy = hosts;
    if (change(copy)) {
      hosts = std::move(copy);
      ++saves;
    }
    return {};
  };
  return store;
}

vault::Host scripted_host(const ScriptedServer& server, MemoryKnownHosts& known, bool keepalive) {
  // Replaces anything the store held with this one entry.
  known.hosts = {{server.host(), server.port(), "ssh-ed25519", server.host_key(), server.host_key_fingerprint()}};
  vault::Host host;
  host.hostname = server.host();
  host.port = server.port();
  host.username = "someone";
  // The default ScriptedServerOptions password, so this Host only matches a server started with
  // default options.
  host.password = ScriptedServerOptions{}.password;
  host.keepalive = keepalive;
  return host;
}

vault::Host sshd_host(const Sshd& sshd, bool keepalive) {
  vault::Host host;
  host.id = "host-1";
  host.label = "test sshd";
  host.hostname = sshd.host();
  host.port = sshd.port();
  host.username = sshd.user();
  host.password = sshd.password();
  host.keepalive = keepalive;
  return host;
}

std::pair<vault::Host, vault::Vault> sshd_identity_host(const Sshd& sshd, const std::string& private_key,
                                                        std::optional<std::string> passphrase) {
  vault::Host host = sshd_host(sshd);
  host.authKind = "identity";
  // The password from sshd_host is dropped; identityId must equal identity.id below for the Host
  // to find its key.
  host.password.reset();
  host.identityId = "identity-1";
  vault::Vault vault;
  vault::Identity identity;
  identity.id = "identity-1";
  identity.label = "test key";
  identity.privateKey = private_key;
  identity.passphrase = std::move(passphrase);
  vault.identities.push_back(identity);
  return {host, vault};
}

vault::KnownHost sshd_known_host(const Sshd& sshd, const std::string& hostname) {
  return vault::KnownHost{hostname, sshd.port(), "ssh-ed25519", sshd.host_key(), sshd.host_key_fingerprint()};
}

}  // namespace vlm::test
