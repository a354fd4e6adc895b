#include "vault/known_hosts_edit.hpp"

#include <functional>

namespace vlm::vault {

size_t KnownHostsEdit::TripleHash::operator()(const Triple& triple) const {
  const size_t host = std::hash<std::string>()(triple.host);
  const size_t key_type = std::hash<std::string>()(triple.key_type);
  return (host * 31 + triple.port) * 1000003 ^ key_type;
}

void KnownHostsEdit::index() {
  if (indexed_) return;
  where_.clear();
  where_.reserve(entries_.size());
  for (size_t at = 0; at < entries_.size(); ++at) {
    const KnownHost& entry = entries_[at];
    where_[Triple{entry.host, entry.port, entry.keyType}].push_back(at);
  }
  indexed_ = true;
}

bool KnownHostsEdit::add(KnownHost item) {
  index();
  std::vector<size_t>& at = where_[Triple{item.host, item.port, item.keyType}];
  if (!at.empty()) return false;
  at.push_back(entries_.size());
  entries_.push_back(std::move(item));
  if (!gone_.empty()) gone_.push_back(false);
  return true;
}

bool KnownHostsEdit::forget(const std::string& host, uint16_t port, const std::string& key_type) {
  index();
  const auto found = where_.find(Triple{host, port, key_type});
  if (found == where_.end()) return false;
  gone_.resize(entries_.size(), false);
  for (const size_t at : found->second) gone_[at] = true;
  where_.erase(found);
  return true;
}

std::vector<KnownHost>& KnownHostsEdit::list() {
  if (!gone_.empty()) {
    size_t kept = 0;
    for (size_t at = 0; at < entries_.size(); ++at) {
      if (gone_[at]) continue;
      if (kept != at) entries_[kept] = std::move(entries_[at]);
      ++kept;
    }
    entries_.resize(kept);
    gone_.clear();
  }
  // The caller may change anything: the index is made anew when next needed.
  indexed_ = false;
  return entries_;
}

}  // namespace vlm::vault
