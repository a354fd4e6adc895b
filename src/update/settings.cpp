/*
 * Builds update settings from compiled-in values, lays environment variables over them, and
 * validates the result. read_environment works on a copy and commits it only after check_settings
 * passes, so one bad variable leaves the caller's settings exactly as they were.
 */
#include "update/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "common/base64.hpp"

namespace vlm::update {
namespace {

constexpr size_t kPublicKeyBytes = 32;

const char* environment_value(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is unset and one set to an empty string both count as unset, so neither
  // replaces the built-in value.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Settings built_in_settings() {
  Settings settings;
  settings.base_url = VLM_UPDATE_BASE_URL;
  settings.public_key = VLM_UPDATE_PUBLIC_KEY;
  return settings;
}

Status check_settings(const Settings& settings) {
  // Only the prefix is checked. An empty address passes and means there is no update server.
  if (!settings.base_url.empty() && !settings.base_url.starts_with("https://")) {
    return Error("VLM_UPDATE_BASE_URL: the update server's address must begin with https://");
  }
  if (!settings.public_key.empty()) {
    auto key = base64_decode(settings.public_key);
    if (!key) return Error("VLM_UPDATE_PUBLIC_KEY: " + err(key.error()));
    if (key->size() != kPublicKeyBytes) {
      return Error("VLM_UPDATE_PUBLIC_KEY: an Ed25519 public key has 32 bytes, not " + std::to_string(key->size()));
    }
  }
  return {};
}

Status read_environment(Settings& settings) {
  Settings read = settings;
  if (const char* base = environment_value("VLM_UPDATE_BASE_URL")) read.base_url = base;
  if (const char* key = environment_value("VLM_UPDATE_PUBLIC_KEY")) read.public_key = key;
  if (const char* ca_file = environment_value("VLM_UPDATE_CA_FILE")) read.ca_file = ca_file;
  if (const char* limit = environment_value("VLM_UPDATE_TIMEOUT_MS")) {
    const std::string_view text(limit);
    unsigned milliseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    // from_chars into an unsigned rejects a minus sign and values beyond the unsigned range. The
    // end check rejects trailing text such as "500ms", and zero is refused as well.
    if (error != std::errc() || end != text.data() + text.size() || milliseconds == 0) {
      return Error("VLM_UPDATE_TIMEOUT_MS: not a number of milliseconds: " + std::string(text));
    }
    read.transfer_limit = std::chrono::milliseconds(milliseconds);
  }
  if (Status usable = check_settings(read); !usable) return usable;
  settings = std::move(read);
  return {};
}

}  // namespace vlm::update
