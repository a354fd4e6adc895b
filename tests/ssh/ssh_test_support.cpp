#include "ssh/ssh_test_support.hpp"

#include "common/base64.hpp"

namespace vlm::test {

void RecordingEmitter::emit(std::string_view event, std::string payload_json) {
  RecordedEvent recorded{std::string(event), nlohmann::json::parse(payload_json), payload_json};
  if (on_event) on_event(recorded);
  std::lock_guard lock(mutex_);
  if (recorded.name == "ssh:data") {
    output_[recorded.payload["id"]] += *base64_decode(recorded.payload["data"].get<std::string>());
  }
  events_.push_back(std::move(recorded));
  arrived_.notify_all();
}

std::optional<RecordedEvent> RecordingEmitter::await(const std::string& name,
                                                     const std::function<bool(const RecordedEvent&)>& match,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  arrived_.wait_for(lock, timeout, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->name == name && (!match || match(*it))) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<RecordedEvent> RecordingEmitter::all(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> found;
  for (const auto& event : events_) {
    if (event.name == name) found.push_back(event);
  }
  return found;
}

std::string RecordingEmitter::take_output(const std::string& chan_id) {
  std::lock_guard lock(mutex_);
  return std::exchange(output_[chan_id], {});
}

std::optional<std::string> RecordingEmitter::await_output(const std::string& chan_id, const std::string& text,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return output_[chan_id].find(text) != std::string::npos; })) {
    return std::nullopt;
  }
  return std::exchange(output_[chan_id], {});
}

ssh::KnownHostsStore MemoryKnownHosts::store() {
  ssh::KnownHostsStore store;
  store.load = [this]() -> Result<std::vector<vault::KnownHost>> {
    std::lock_guard lock(mutex_);
    return hosts;
  };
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
