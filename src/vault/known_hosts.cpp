#include "vault/known_hosts.hpp"

#include <map>
#include <mutex>

#include "common/file_lock.hpp"
#include "vault/known_hosts_edit.hpp"
#include "vault/own_file.hpp"
#include "vault/records_json.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

std::mutex known_hosts_mutex;

constexpr std::string_view kKind = "known-hosts";

// The list each file was last read as or written with, by the digest of the
// file's bytes. Lists are copied in and out under the lock, so no one else
// ever holds one that is kept.
class Memory {
 public:
  std::optional<std::vector<KnownHost>> copy(const fs::path& path, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(path);
    if (found == kept_.end() || found->second.digest != digest) return std::nullopt;
    return found->second.list;
  }

  // The kept list of that digest, no longer kept.
  std::optional<std::vector<KnownHost>> take(const fs::path& path, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(path);
    if (found == kept_.end() || found->second.digest != digest) return std::nullopt;
    std::vector<KnownHost> list = std::move(found->second.list);
    kept_.erase(found);
    return list;
  }

  void keep(const fs::path& path, std::string digest, std::vector<KnownHost> list) {
    Kept replaced;  // freed once the lock is let go
    std::lock_guard lock(mutex_);
    Kept& kept = kept_[path];
    replaced = std::exchange(kept, Kept{std::move(digest), std::move(list)});
  }

 private:
  struct Kept {
    std::string digest;
    std::vector<KnownHost> list;
  };
  std::mutex mutex_;
  std::map<fs::path, Kept> kept_;
};

Memory& memory() {
  static Memory memory;
  return memory;
}

Result<std::vector<KnownHost>> parse(const fs::path& path, std::string_view text) {
  Result<std::vector<KnownHost>> list = deserialize_known_hosts(text);
  if (!list) return unusable_file(std::move(list).error(), kKind, path);
  return list;
}

// Writes the list and keeps it as the file now holds it.
Status store(const fs::path& path, std::vector<KnownHost> list) {
  if (Status made = make_own_directory(path); !made) return made;
  std::string text;
  serialize(list, text, JsonForm::Indented);
  if (Status written = write_own_file(path, kKind, text); !written) return written;
  memory().keep(path, file_digest(text), std::move(list));
  return {};
}

}  // namespace

Result<std::vector<KnownHost>> load_known_hosts(const fs::path& path) {
  Result<std::optional<OwnFileText>> text = read_own_file(path, kKind);
  if (!text) return std::move(text).error();
  if (!*text) return std::vector<KnownHost>();
  OwnFileText& file = **text;
  if (std::optional<std::vector<KnownHost>> kept = memory().copy(path, file.digest)) return std::move(*kept);
  Result<std::vector<KnownHost>> list = parse(path, file.bytes);
  if (list) memory().keep(path, std::move(file.digest), *list);
  return list;
}

Status save_known_hosts(const fs::path& path, const std::vector<KnownHost>& list) { return store(path, list); }

Status update_known_hosts(const fs::path& path, const std::function<bool(std::vector<KnownHost>&)>& change) {
  KnownHostsChanges changes(path);
  if (Status changed = changes.change(change); !changed) return changed;
  return changes.commit();
}

struct KnownHostsChanges::Held {
  std::unique_lock<std::mutex> in_process;
  FileLock file;
  std::string digest;  // of the file as loaded; empty when there was none
  KnownHostsEdit list;
};

KnownHostsChanges::KnownHostsChanges(fs::path path) : path_(std::move(path)) {}

KnownHostsChanges::~KnownHostsChanges() = default;

Status KnownHostsChanges::hold() {
  if (failure_) return *failure_;
  if (held_) return {};
  std::unique_lock in_process(known_hosts_mutex);
  Result<FileLock> locked = lock_own_file(path_, kKind);
  if (!locked) return *(failure_ = std::move(locked).error());
  Result<std::optional<OwnFileText>> text = read_own_file(path_, kKind);
  if (!text) return *(failure_ = std::move(text).error());
  std::string digest;
  std::vector<KnownHost> list;
  if (*text) {
    digest = std::move((*text)->digest);
    // Taken out of memory while it changes.
    if (std::optional<std::vector<KnownHost>> kept = memory().take(path_, digest)) {
      list = std::move(*kept);
    } else if (Result<std::vector<KnownHost>> parsed = parse(path_, (*text)->bytes)) {
      list = std::move(parsed).value();
    } else {
      return *(failure_ = std::move(parsed).error());
    }
  }
  held_ = std::make_unique<Held>(
      Held{std::move(in_process), std::move(locked).value(), std::move(digest), KnownHostsEdit(std::move(list))});
  return {};
}

Status KnownHostsChanges::add(KnownHost item) {
  if (Status held = hold(); !held) return held;
  if (held_->list.add(std::move(item))) to_write_ = true;
  return {};
}

Status KnownHostsChanges::forget(const std::string& host, uint16_t port, const std::string& key_type) {
  if (Status held = hold(); !held) return held;
  held_->list.forget(host, port, key_type);
  to_write_ = true;
  return {};
}

Status KnownHostsChanges::change(const std::function<bool(std::vector<KnownHost>&)>& change) {
  if (Status held = hold(); !held) return held;
  if (change(held_->list.list())) to_write_ = true;
  return {};
}

Status KnownHostsChanges::commit() {
  if (!held_) return {};
  std::unique_ptr<Held> held = std::move(held_);
  if (to_write_) return store(path_, std::move(held->list.list()));
  // Nothing changed: the list goes back as the file still holds it.
  if (!held->digest.empty()) memory().keep(path_, std::move(held->digest), std::move(held->list.list()));
  return {};
}

}  // namespace vlm::vault
