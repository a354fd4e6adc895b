// Protected storage for the page's small secrets (the account token): a few
// named text values kept in one JSON file, each value protected at rest by a
// SecretCodec (the vault's secret protection), never stored in the clear.
//
// The file is written whole and atomically, mode 0600, in a directory made
// 0700 when missing (one already there, or a link's target, keeps its mode). A
// file that exists but does not parse is never overwritten unnoticed: get()
// reports it, and set()/remove() first move it aside ("<name>.damaged-<time>",
// "-2", "-3", ... after it for more in the same second; kept for the user)
// and then go on with an empty store. The file is read as read_file reads (a
// regular file of at most 1 MiB); one it cannot read that way is an error
// naming it, and stays where it is, except a regular file over 1 MiB, which
// a change moves aside like a damaged one. A change that would make the file
// larger than 1 MiB is refused and writes nothing: "cannot store {key}: the
// protected storage file {path} would be larger than 1 MiB". Calls are
// serialised; any thread may call.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_read.hpp"

namespace vlm::window {

class SecretCodec {
 public:
  virtual ~SecretCodec() = default;
  // `name` is the value's key, bound into the protection.
  virtual Result<std::string> protect(std::string_view name, std::string_view plain) = 0;
  virtual Result<std::string> reveal(std::string_view name, std::string_view stored) = 0;
};

class ProtectedStore {
 public:
  ProtectedStore(std::filesystem::path file, SecretCodec& codec);

  // nullopt when the key holds nothing.
  Result<std::optional<std::string>> get(std::string_view key);
  Status set(std::string_view key, std::string_view value);
  Status remove(std::string_view key);

 private:
  Result<Json> load();
  Result<Json> load_for_change();
  // `key` is the value being changed, for the error.
  Status store(std::string_view key, const Json& entries);

  std::mutex mutex_;
  std::filesystem::path file_;
  SecretCodec& codec_;
};

// Keys are 1 to 128 characters of [A-Za-z0-9._-].
bool valid_storage_key(std::string_view key);

}  // namespace vlm::window
