// A private home with the real dispatcher and the vault's paths, for the
// vault's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {

struct VaultFixture {
  TempHome home;
  AppState state{home.app_config_dir()};
  NoEvents events;
  Dispatcher dispatcher{state, events};

  // Runs a command and waits for its answer (an asynchronous one, the
  // vault's commands among them, answers from the pool).
  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    std::promise<Reply> answer;
    dispatcher.dispatch(name, std::move(args), [&](Reply reply) { answer.set_value(std::move(reply)); });
    return answer.get_future().get();
  }
  // The value of a command that must succeed.
  nlohmann::json value(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Reply reply = call(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? nlohmann::json::parse(reply.text) : nlohmann::json();
  }

  const std::filesystem::path& vault_path() const { return state.vault_path; }
  const std::filesystem::path& known_hosts_path() const { return state.known_hosts_path; }
  std::filesystem::path key_path() const { return state.vault_path.parent_path() / "vault.key"; }
};

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vlm::test
