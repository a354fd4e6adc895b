// Where updates come from and which key vouches for them.
//
// Built in (CMake cache values of the same names, compiled into the program):
//   VLM_UPDATE_BASE_URL    the update server's base address, https only; the
//                          manifest is {base}/dist/brenvik/latest.json
//   VLM_UPDATE_PUBLIC_KEY  Base64 of the 32-byte Ed25519 public key that
//                          signs releases
// Both are empty by default: a check then makes no traffic at all (the
// answer is null) and every installation fails its integrity check.
//
// From the environment, over the built-in values (the headless driver always;
// the window program only in test builds started with --automation): the
// two names above, and
//   VLM_UPDATE_CA_FILE     PEM certificates to trust in place of the system's
//   VLM_UPDATE_TIMEOUT_MS  the limit of one transfer in milliseconds
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace vlm::update {

// One transfer (the manifest, or the whole download) may take this long.
inline constexpr std::chrono::milliseconds kTransferLimit{20'000};

struct Settings {
  std::string base_url;    // empty: no update server
  std::string public_key;  // Base64; empty: nothing can be installed
  std::string ca_file;     // empty: the system's certificate store
  std::chrono::milliseconds transfer_limit = kTransferLimit;
};

Settings built_in_settings();

// Reads the variables above that are set over `settings`. A value that
// cannot be used fails with "{NAME}: {why}" and leaves `settings` unchanged.
Status read_environment(Settings& settings);

// The base address is empty or https; the key is empty or the Base64 of 32
// bytes. Fails with the setting's name and what is wrong.
Status check_settings(const Settings& settings);

}  // namespace vlm::update
