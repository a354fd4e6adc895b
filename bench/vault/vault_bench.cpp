// save_host and get_vault on a vault of 10,000 hosts (each with a password),
// through the real dispatcher, one after the other as the page reloads the
// vault after a save, beside their floors measured in the same run:
//   save_host: read the file, parse it, dump it indented, write it
//              atomically with fsync (the least a whole-file save that
//              parses the file does);
//   get_vault: read the file, parse it, dump it compact;
// and get_vault once more after another writer changed the file, so that
// it is read anew.
// Then both on a vault.json holding one member the program does not know, an
// object of 100,000 keys, beside the floor of reading and parsing that text:
// reading a file costs time in proportion to its size, however it is shaped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/file_io.hpp"
#include "core/dispatcher.hpp"
#include "support/bench_support.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"
#include "vault/own_file.hpp"
#include "vault/vault_file.hpp"

namespace {
using vlm::bench::require;
using vlm::bench::median;
using vlm::bench::answer_of;
using namespace vlm;
using vlm::bench::Clock;
using vlm::test::NoEvents;

constexpr int kHosts = 10000;
constexpr int kRounds = 15;
constexpr size_t kWideKeys = 100000;
constexpr int kWideRounds = 5;

vault::Host sample_host(int i) {
  vault::Host host;
  host.id = "host-" + std::to_string(i) + "-7f3c2a9e-4b1d-4c8e-9a6f";
  host.label = "server " + std::to_string(i);
  host.hostname = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".17";
  host.username = "deploy";
  host.group = "group-" + std::to_string(i % 20);
  host.tags = {"prod", "eu-west"};
  host.password = "password-" + std::to_string(i) + "-Xy9!";
  return host;
}

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  test::TempHome home;
  AppState state(home.app_config_dir());
  NoEvents events;
  Dispatcher dispatcher(state, events);

  vault::Vault vault;
  for (int i = 0; i < kHosts; ++i) vault.hosts.push_back(sample_host(i));
  require(vault::save(state.vault_path, vault).ok(), "the first save");

  const auto call = [&](const char* name, Json args) {
    const Reply answer = answer_of(dispatcher, name, std::move(args));
    if (!answer.ok) std::fprintf(stderr, "%s: %s\n", name, answer.text.c_str());
    require(answer.ok, name);
    return answer.text.size();
  };

  // The floors write a file of their own beside the vault, which stays as
  // our last save left it; a third writer then changes the vault between
  // saves, as a sync or another window does, and get_vault reads it anew.
  const std::filesystem::path floor_path = state.vault_path.parent_path() / "floor.json";
  std::vector<double> save_ours, save_floor, get_ours, get_floor, changed_ours;
  size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    Json item = {{"id", sample_host(kHosts / 2).id}, {"label", "renamed " + std::to_string(round)},
                 {"hostname", "10.0.0.1"}, {"password", "changed-" + std::to_string(round)}};
    save_ours.push_back(time_ms([&] { sink += call("save_host", {{"item", item}}); }));
    get_ours.push_back(time_ms([&] { sink += call("get_vault", Json::object()); }));
    save_floor.push_back(time_ms([&] {
      const Result<std::string> text = read_file(state.vault_path, vault::kOwnFileMib);
      require(text.ok(), "floor read");
      const std::string dumped = nlohmann::json::parse(*text).dump(2);
      require(write_file_atomic(floor_path, dumped, 0600).ok(), "floor write");
    }));
    get_floor.push_back(time_ms([&] {
      const Result<std::string> text = read_file(state.vault_path, vault::kOwnFileMib);
      require(text.ok(), "floor read");
      sink += nlohmann::json::parse(*text).dump().size();
    }));
    const Result<std::string> text = read_file(state.vault_path, vault::kOwnFileMib);
    require(text.ok() && write_file_atomic(state.vault_path, *text + "\n", 0600).ok(), "another writer");
    changed_ours.push_back(time_ms([&] { sink += call("get_vault", Json::object()); }));
  }

  const auto size = read_file(state.vault_path, vault::kOwnFileMib)->size();

  const std::string wide = R"({"hosts":[],"groups":[],"identities":[],"snippets":[],"forwards":[],"extra":)" +
                           bench::wide_object(kWideKeys) + "}";
  std::vector<double> wide_get, wide_save, wide_floor;
  for (int round = 0; round < kWideRounds; ++round) {
    // Each save drops the unknown member: the file is written anew each round.
    require(write_file_atomic(state.vault_path, wide, 0600).ok(), "write the wide vault");
    wide_floor.push_back(time_ms([&] {
      const Result<std::string> text = read_file(state.vault_path, vault::kOwnFileMib);
      require(text.ok(), "floor read");
      sink += nlohmann::json::parse(*text).size();
    }));
    wide_get.push_back(time_ms([&] { sink += call("get_vault", Json::object()); }));
    wide_save.push_back(time_ms([&] { sink += call("save_host", {{"item", {{"id", "wide"}}}}); }));
  }

  volatile size_t keep = sink;  // the answers' sizes: nothing is optimised away
  static_cast<void>(keep);
  std::printf("vault of %d hosts, each with a protected password: %.1f MB on disk\n", kHosts,
              static_cast<double>(size) / 1e6);
  const auto line = [](const char* name, double ours, double floor, const char* floor_is) {
    std::printf("%-10s ours %8.1f ms   floor %8.1f ms (%s)   ratio %.2fx\n", name, ours, floor, floor_is,
                ours / floor);
  };
  line("save_host", median(save_ours), median(save_floor), "read, parse, indented dump, atomic write + fsync");
  line("get_vault", median(get_ours), median(get_floor), "read, parse, compact dump");
  line("get_vault", median(changed_ours), median(get_floor), "the same; ours after another writer changed the file");
  std::printf("medians of %d rounds\n", kRounds);
  std::printf("vault.json with an unknown member of %zu keys (%.1f MB):\n", kWideKeys,
              static_cast<double>(wide.size()) / 1e6);
  std::printf("get_vault  ours %8.1f ms   save_host ours %8.1f ms   floor %8.1f ms (read, parse)   medians of %d rounds\n",
              median(wide_get), median(wide_save), median(wide_floor), kWideRounds);
  return 0;
}
