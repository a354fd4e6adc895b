/*
 * Checks the update server for a newer release and installs one. Concurrent check calls share a
 * single fetch through a shared future. begin_installation lets only one installation start until
 * installation_failed clears the flag.
 */
#include "update/updater.hpp"

#include "common/app_version.hpp"
#include "update/http_get.hpp"
#include "update/version.hpp"

namespace vlm::update {

Result<Manifest> check_server(const Settings& settings) {
  if (settings.base_url.empty()) return Error("no update server is set");
  const FetchOptions options{settings.transfer_limit, settings.ca_file, kManifestMib};
  auto body = http_get(settings.base_url + std::string(kManifestPath), options);
  if (!body) return std::move(body).error();
  return read_manifest(*body);
}

std::optional<Manifest> Updater::offer() {
  try {
    auto manifest = check_server(settings);
    if (manifest && is_newer(app_version(), manifest->version)) return std::move(manifest).value();
  } catch (...) {
    // A check that breaks down answers nothing, like any other failure.
  }
  return std::nullopt;
}

std::optional<Manifest> Updater::check() {
  std::unique_lock lock(mutex_);
  // A fetch is already running. The caller waits on its future outside the lock, so it gets the
  // same answer without sending a second request.
  if (fetching_.valid()) {
    auto running = fetching_;
    lock.unlock();
    return running.get();
  }
  std::promise<std::optional<Manifest>> answer;
  fetching_ = answer.get_future().share();
  lock.unlock();

  std::optional<Manifest> result = offer();
  lock.lock();
  // Cleared before the answer is set, so a call that arrives afterwards starts a fresh fetch
  // instead of reusing this result.
  fetching_ = {};
  lock.unlock();
  answer.set_value(result);
  return result;
}

bool Updater::begin_installation() { return !installing_.exchange(true); }

void Updater::installation_failed() { installing_ = false; }

Result<RestartWaiter> Updater::install(const Manifest& manifest) const {
  auto exe = running_executable();
  if (!exe) return std::move(exe).error();
  return update::install(settings, manifest, *exe);
}

}  // namespace vlm::update
