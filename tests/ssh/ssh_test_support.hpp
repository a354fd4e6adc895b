// In-process helpers for the SSH tests: an Emitter that records events and
// lets a test wait for one, an in-memory known-hosts store, and Hosts that
// point at the test sshd.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/emitter.hpp"
#include "ssh/trust.hpp"
#include "support/sshd_fixture.hpp"
#include "vault/records.hpp"

namespace vlm::test {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  std::string raw;  // the payload text as emitted
};

class RecordingEmitter final : public Emitter {
 public:
  // Answers every "ssh:hostkey" question with `accept` (nullopt: leave it).
  std::function<void(const RecordedEvent&)> on_event;

  void emit(std::string_view event, std::string payload_json) override;
  // Flow control as the page's queue reports it; a test fills the backlog
  // by setting this to false.
  std::atomic<bool> room{true};
  bool has_room() override { return room; }

  // The first event named `name` that `match` accepts, removed from the
  // record; nullopt after `timeout`.
  std::optional<RecordedEvent> await(const std::string& name,
                                     const std::function<bool(const RecordedEvent&)>& match = nullptr,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // All events named `name` recorded so far (not removed).
  std::vector<RecordedEvent> all(const std::string& name);
  // Concatenated decoded "ssh:data" of one channel seen so far (removed).
  std::string take_output(const std::string& chan_id);
  // Waits until the output of `chan_id` (accumulated) contains `text`.
  std::optional<std::string> await_output(const std::string& chan_id, const std::string& text,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<RecordedEvent> events_;
  std::map<std::string, std::string> output_;
};

// known_hosts.json stand-in for module tests.
class MemoryKnownHosts {
 public:
  std::vector<vault::KnownHost> hosts;
  int saves = 0;
  ssh::KnownHostsStore store();

 private:
  std::mutex mutex_;
};

// A Host for the test sshd, authenticating with its password.
vault::Host sshd_host(const Sshd& sshd, bool keepalive = true);
// A Host with authKind "identity" and a Vault holding that identity.
std::pair<vault::Host, vault::Vault> sshd_identity_host(const Sshd& sshd, const std::string& private_key,
                                                        std::optional<std::string> passphrase = std::nullopt);
// The test sshd's key as a KnownHost entry.
vault::KnownHost sshd_known_host(const Sshd& sshd, const std::string& hostname = "127.0.0.1");

}  // namespace vlm::test
