#include "vault/known_hosts.hpp"

#include <mutex>

#include "vault/own_file.hpp"
#include "vault/records_json.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

std::mutex known_hosts_mutex;

constexpr std::string_view kKind = "known-hosts";

}  // namespace

Result<std::vector<KnownHost>> load_known_hosts(const fs::path& path) {
  Result<std::optional<std::string>> text = read_own_file(path, kKind);
  if (!text) return std::move(text).error();
  if (!*text) return std::vector<KnownHost>();
  Result<std::vector<KnownHost>> list = deserialize_known_hosts(**text);
  if (!list) return unusable_file(std::move(list).error(), kKind, path);
  return list;
}

Status save_known_hosts(const fs::path& path, const std::vector<KnownHost>& list) {
  if (Status made = make_own_directory(path); !made) return made;
  std::string text;
  serialize(list, text, JsonForm::Indented);
  return write_own_file(path, kKind, text);
}

Status update_known_hosts(const fs::path& path, const std::function<bool(std::vector<KnownHost>&)>& change) {
  std::lock_guard lock(known_hosts_mutex);
  Result<FileLock> held = lock_own_file(path, kKind);
  if (!held) return std::move(held).error();
  Result<std::vector<KnownHost>> list = load_known_hosts(path);
  if (!list) return std::move(list).error();
  if (!change(*list)) return {};
  return save_known_hosts(path, *list);
}

}  // namespace vlm::vault
