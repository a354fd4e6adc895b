// import_brenvik through the real dispatcher: an export of 5,000 hosts (half
// of them already in the vault) with 2 forwards each, 20 key files, and a
// known_hosts file of 5,000 lines (Ed25519, ECDSA and RSA keys by turns),
// into a vault that already holds 5,000 hosts with protected passwords.
// Beside it, in the same run, the floor: reading the same input files,
// parsing the JSON ones, and writing the same two result files (indented
// dump, atomic write with fsync), with nothing else. The same import at
// twice the size shows how it scales.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "core/dispatcher.hpp"
#include "support/bench_support.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"
#include "vault/keygen.hpp"
#include "vault/vault_file.hpp"

namespace {
using vlm::bench::require;
using vlm::bench::median;
namespace fs = std::filesystem;
using namespace vlm;
using vlm::bench::Clock;
using vlm::test::NoEvents;

// Each figure is the median of this many rounds, and every round restores the vault before the
// import and again before the floor.
constexpr int kRounds = 7;
// Number of key files written; each exported host points at one of them through i % kKeys, so with
// 5,000 hosts each file is named by 250 hosts.
constexpr int kKeys = 20;

// Wall time of one call of `work`, in milliseconds, from the bench Clock.
double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string address(int i) { return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

// The vault before the import: `hosts` hosts; the export's entries 0..hosts/2
// match the second half of them.
vault::Vault stored_vault(int hosts) {
  // Stored host i takes address(i + hosts/2); with hosts = 5000, stored 0 gets address(2500), the
  // same as export entry 2500, while stored 2500..4999 get address(5000..7499), which no export
  // entry uses.
  vault::Vault vault;
  for (int i = 0; i < hosts; ++i) {
    vault::Host host;
    host.id = "stored-" + std::to_string(i) + "-5c1e9a7b-3d2f-4e8a-b6c4";
    host.label = "stored " + std::to_string(i);
    host.hostname = address(i + hosts / 2);
    host.username = "deploy";
    host.tags = {"prod"};
    host.password = "password-" + std::to_string(i) + "-Xy9!";
    vault.hosts.push_back(std::move(host));
  }
  return vault;
}

// Builds the export by string concatenation, not through a JSON library; every host gets one Local
// forward on port 10000 + i % 50000 and one dynamic forward on 1080.
std::string export_text(int hosts) {
  std::string text = "{\n  \"keys\": [\n";
  for (int k = 0; k < kKeys; ++k) {
    // The separator is ",\n" except after the last element, which keeps the array valid JSON with
    // no trailing comma.
    text += "    {\"label\": \"key " + std::to_string(k) + "\", \"file\": \"keys/id_" + std::to_string(k) +
            "\", \"passphrase\": \"\"}" + (k + 1 < kKeys ? ",\n" : "\n");
  }
  text += "  ],\n  \"hosts\": [\n";
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    text += "    {\"alias\": \"h" + n + "\", \"label\": \"server " + n + "\", \"address\": \"" + address(i) +
            "\", \"port\": 22, \"username\": \"deploy\", \"password\": \"pw-" + n + "\", \"group\": \"team " +
            std::to_string(i % 50) + "\", \"tags\": [\"prod\", \"eu\"], \"identity_file\": \"keys/id_" +
            std::to_string(i % kKeys) + "\", \"auth\": \"publicKey\", \"forwards\": [" +
            "{\"label\": \"db\", \"type\": \"Local\", \"bound_address\": \"\", \"local_port\": " +
            std::to_string(10000 + i % 50000) + ", \"target_host\": \"db.internal\", \"target_port\": 5432}, " +
            "{\"label\": \"socks\", \"type\": \"dynamic\", \"local_port\": 1080}]}" + (i + 1 < hosts ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

std::string known_hosts_text(int lines, const std::vector<std::string>& public_keys) {
  std::string text = "# known hosts\n";
  for (int i = 0; i < lines; ++i) {
    text += (i % 2 ? "[" + address(i) + "]:2222 " : address(i) + " ") + public_keys[i % public_keys.size()] + "\n";
  }
  return text;
}

// Timings are medians in milliseconds; the byte sizes are those of the result files after the
// first, untimed import.
struct Figures {
  double ours_ms, floor_ms;
  size_t vault_bytes, known_hosts_bytes;
};

// Each call gets its own TempHome, dispatcher and vault, so the 5,000 and 10,000 runs share no
// files; all key files hold the same generated key.
Figures measure(int hosts, const std::vector<std::string>& public_keys, const vault::GeneratedKey& key) {
  test::TempHome home;
  AppState state(home.app_config_dir());
  NoEvents events;
  Dispatcher dispatcher(state, events);

  const fs::path dir = home.root() / "export";
  fs::create_directories(dir / "keys");
  for (int k = 0; k < kKeys; ++k) {
    test::write_text(dir / "keys" / ("id_" + std::to_string(k)), key.privateKey);
    test::write_text(dir / "keys" / ("id_" + std::to_string(k) + ".pub"), key.publicKey + "\n");
  }
  test::write_text(dir / "export.json", export_text(hosts));
  test::write_text(dir / "known_hosts", known_hosts_text(hosts, public_keys));
  // The vault is saved once and its exact bytes kept in vault_before, so reset can restore it
  // without saving again.
  require(vault::save(state.vault_path, stored_vault(hosts)).ok(), "the first save");
  const std::string vault_before = *read_file(state.vault_path);

  // answer starts as an error, so if the reply callback has not run by the time dispatch returns,
  // require fails instead of passing silently.
  const auto import_once = [&] {
    Reply answer = Reply::error("no answer");
    dispatcher.dispatch("import_brenvik", {{"path", (dir / "export.json").string()}},
                        [&](Reply reply) { answer = std::move(reply); });
    if (!answer.ok) std::fprintf(stderr, "%s\n", answer.text.c_str());
    require(answer.ok, "import_brenvik");
  };
  // Restoring the vault and removing the known-hosts result makes each timed import and each floor
  // start from the same files.
  const auto reset = [&] {
    require(write_file_atomic(state.vault_path, vault_before, 0600).ok(), "reset vault.json");
    fs::remove(state.known_hosts_path);
  };

  // One import to learn the result files' content for the floor.
  import_once();
  // Parsed once here so that the floor only dumps and writes them, with the same content the
  // import produced.
  const nlohmann::json vault_after = nlohmann::json::parse(*read_file(state.vault_path));
  const nlohmann::json known_after = nlohmann::json::parse(*read_file(state.known_hosts_path));
  Figures figures{0, 0, read_file(state.vault_path)->size(), read_file(state.known_hosts_path)->size()};

  std::vector<double> ours, floor;
  size_t sink = 0;
  // Ours and the floor alternate within each round, so load that comes and goes on the machine
  // hits both alike.
  for (int round = 0; round < kRounds; ++round) {
    reset();
    ours.push_back(time_ms(import_once));
    reset();
    floor.push_back(time_ms([&] {
      const auto read_parsed = [&](const fs::path& path) {
        const Result<std::string> text = read_file(path);
        require(text.ok(), "floor read " + path.string());
        return nlohmann::json::parse(*text);
      };
      // The sizes are summed into sink so the reads and parses have a result in use.
      sink += read_parsed(dir / "export.json").size() + read_parsed(state.vault_path).size();
      sink += read_file(dir / "known_hosts")->size();
      for (int k = 0; k < kKeys; ++k) sink += read_file(dir / "keys" / ("id_" + std::to_string(k)))->size();
      require(write_file_atomic(state.vault_path, vault_after.dump(2), 0600).ok(), "floor write vault");
      require(write_file_atomic(state.known_hosts_path, known_after.dump(2), 0600).ok(), "floor write known hosts");
    }));
  }
  // The volatile store keeps the sum, and with it the floor's reads, from being dropped as unused.
  volatile size_t keep = sink;
  static_cast<void>(keep);
  figures.ours_ms = median(ours);
  figures.floor_ms = median(floor);
  return figures;
}

}  // namespace

int main() {
  std::vector<std::string> public_keys;
  vault::GeneratedKey identity_key;
  for (const char* kind : {"ed25519", "ecdsa", "rsa"}) {
    Result<vault::GeneratedKey> key = vault::generate_key(kind, "");
    require(key.ok(), std::string("generate_key ") + kind);
    public_keys.push_back(key->publicKey);
    if (public_keys.size() == 1) identity_key = *key;
  }

  const Figures base = measure(5000, public_keys, identity_key);
  const Figures twice = measure(10000, public_keys, identity_key);

  std::printf("export of 5,000 hosts x 2 forwards, 20 key files, known_hosts of 5,000 lines;\n"
              "vault of 5,000 hosts with protected passwords (2,500 of them updated)\n");
  std::printf("result files: vault.json %.1f MB, known_hosts.json %.1f MB\n",
              static_cast<double>(base.vault_bytes) / 1e6, static_cast<double>(base.known_hosts_bytes) / 1e6);
  std::printf("import_brenvik ours %8.1f ms   floor %8.1f ms (read the inputs, parse the JSON ones, "
              "indented dump + atomic write with fsync of both results)   ratio %.2fx\n",
              base.ours_ms, base.floor_ms, base.ours_ms / base.floor_ms);
  std::printf("twice the size  ours %8.1f ms   floor %8.1f ms   ratio %.2fx   (ours grew %.2fx for 2x the records)\n",
              twice.ours_ms, twice.floor_ms, twice.ours_ms / twice.floor_ms, twice.ours_ms / base.ours_ms);
  std::printf("medians of %d rounds\n", kRounds);
  return 0;
}
