#include "vault/vault_memory.hpp"

#include <map>

#include "vault/records_json.hpp"

namespace vlm::vault {
namespace {

// Not const: take() may move the vault out of an entry that only it holds.
using Entry = std::shared_ptr<KeptVault>;

// Every reader's hold on an entry is made and let go under the lock, so a
// taker that sees the memory's own hold as the only one has the entry alone.
class Memory {
 public:
  KeptVaultRef find(const std::filesystem::path& path, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || found->second->digest != digest) return {};
    return KeptVaultRef(found->second);
  }

  std::optional<SealedVault> take(const std::filesystem::path& path, const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || found->second->digest != digest) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    if (entry.use_count() > 1) return SealedVault(*entry);
    return SealedVault(std::move(*entry));
  }

  KeptVaultRef keep(const std::filesystem::path& path, Entry entry) {
    Entry replaced;  // freed once the lock is let go: no taker can reach it
    std::lock_guard lock(mutex_);
    Entry& kept = entries_[path];
    replaced = std::exchange(kept, std::move(entry));
    return KeptVaultRef(kept);
  }

  void let_go(std::shared_ptr<const KeptVault>& entry) {
    std::lock_guard lock(mutex_);
    entry.reset();
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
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

KeptVaultRef::~KeptVaultRef() {
  if (entry_) memory().let_go(entry_);
}

KeptVaultRef kept_vault(const std::filesystem::path& path, const std::string& digest) {
  return memory().find(path, digest);
}

std::optional<SealedVault> take_kept_vault(const std::filesystem::path& path, const std::string& digest) {
  return memory().take(path, digest);
}

KeptVaultRef keep_vault(const std::filesystem::path& path, std::shared_ptr<KeptVault> entry) {
  return memory().keep(path, std::move(entry));
}

}  // namespace vlm::vault
