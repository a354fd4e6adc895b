// The self-updater of the running program: its settings, the update check,
// and the installation under way. One lives in the application state.
//
//  check()  update_check's work: the server's manifest (update::check_server)
//           when its version is newer than the running one (version.hpp),
//           else nothing; every failure is nothing too, and nothing is
//           logged. Checks that overlap share one fetch: a check that starts
//           while another's fetch runs takes that fetch's answer, so one
//           answer cannot overtake another.
//  begin_installation() / installation_failed(): one installation at a time.
//  install(manifest): install.hpp for the running executable.
//
// Threads: any. `settings` is set once at start, before the first command.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/settings.hpp"

namespace vlm::update {

// The manifest path on the update server, under its base address.
inline constexpr std::string_view kManifestPath = "/dist/brenvik/latest.json";
// A manifest is a few hundred bytes; a larger answer is not one.
inline constexpr size_t kManifestMib = 1;

// Fetches and reads the manifest. Fails without traffic when no server is set.
Result<Manifest> check_server(const Settings& settings);

class Updater {
 public:
  Settings settings = built_in_settings();

  std::optional<Manifest> check();

  // False, changing nothing, while an installation is under way (or has
  // succeeded and the program is ending).
  bool begin_installation();
  void installation_failed();

  Result<RestartWaiter> install(const Manifest& manifest) const;

 private:
  std::optional<Manifest> offer();

  std::mutex mutex_;
  std::shared_future<std::optional<Manifest>> fetching_;  // valid while a fetch runs
  std::atomic<bool> installing_{false};
};

}  // namespace vlm::update
