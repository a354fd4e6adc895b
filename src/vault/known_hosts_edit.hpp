// A known-hosts list being changed by many commands in a row (a sync pull
// adds or forgets thousands at once): entries are found by host, port and
// key type through an index, so one add or forget costs the same however
// long the list is. Forgotten entries leave gaps, closed when the whole list
// is next needed; the order of the rest never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vault/records.hpp"

namespace vlm::vault {

class KnownHostsEdit {
 public:
  explicit KnownHostsEdit(std::vector<KnownHost> list) : entries_(std::move(list)) {}

  // Appends `item` unless an entry has its host, port and key type; true
  // when it was appended.
  bool add(KnownHost item);

  // Removes every entry of that host, port and key type; true when one was
  // there.
  bool forget(const std::string& host, uint16_t port, const std::string& key_type);

  // The list in order, to read or change in any way.
  std::vector<KnownHost>& list();

 private:
  struct Triple {
    std::string host;
    uint16_t port;
    std::string key_type;
    bool operator==(const Triple&) const = default;
  };
  struct TripleHash {
    size_t operator()(const Triple& triple) const;
  };

  // Makes the index when an add or a forget first needs it.
  void index();

  std::vector<KnownHost> entries_;
  std::vector<bool> gone_;  // forgotten entries, while any are (else empty)
  // Where the entries of each triple stand in entries_ (several when the
  // file held repeats).
  std::unordered_map<Triple, std::vector<size_t>, TripleHash> where_;
  bool indexed_ = false;
};

}  // namespace vlm::vault
