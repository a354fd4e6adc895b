#include "vault/vault_memory.hpp"

#include <atomic>
#include <map>

#include "vault/fingerprint.hpp"
#include "vault/records_json.hpp"

namespace vlm::vault {
namespace {

class Memory {
 public:
  std::shared_ptr<const KeptVault> find(const std::filesystem::path& path, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || found->second->digest != digest) return nullptr;
    return found->second;
  }

  std::shared_ptr<const KeptVault> remove(const std::filesystem::path& path, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || found->second->digest != digest) return nullptr;
    std::shared_ptr<const KeptVault> entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  void keep(const std::filesystem::path& path, std::shared_ptr<const KeptVault> entry) {
    std::shared_ptr<const KeptVault> replaced;  // freed once the lock is let go
    std::lock_guard lock(mutex_);
    replaced = std::exchange(entries_[path], std::move(entry));
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const KeptVault>> entries_;
};

Memory& memory() {
  static Memory memory;
  return memory;
}

}  // namespace

const std::string& KeptVault::body() const {
  std::call_once(body_made_, [&] { body_ = vault_body(vault); });
  return body_;
}

std::string file_digest(std::string_view bytes) { return sha256_hex(bytes); }

std::shared_ptr<const KeptVault> kept_vault(const std::filesystem::path& path, const std::string& digest) {
  return memory().find(path, digest);
}

std::optional<SealedVault> take_kept_vault(const std::filesystem::path& path, const std::string& digest) {
  std::shared_ptr<const KeptVault> entry = memory().remove(path, digest);
  if (!entry) return std::nullopt;
  // Out of the memory, an entry held by no reader can be held by none later.
  if (entry.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last reader's release
    return std::move(const_cast<KeptVault&>(*entry));
  }
  return SealedVault(*entry);
}

void keep_vault(const std::filesystem::path& path, std::shared_ptr<const KeptVault> entry) {
  memory().keep(path, std::move(entry));
}

}  // namespace vlm::vault
