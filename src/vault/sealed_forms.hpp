// The protected forms of a vault's secrets, kept beside their plain values,
// so that a save protects anew only the values that changed.
//
// Protecting a value draws a fresh nonce and runs the cipher: a vault of
// thousands of hosts would pay that for every secret on every save (and
// every secret in its file would change each time). A form is kept by its
// place, the id of the record that holds it and the field, with the plain
// value it reveals; `take` hands it back once for the same place, the same
// plain value and the same key (its whole name: where the key lives and its
// id, so a key moved into the keyring is written under its new name as
// before). Taken once, a form is never written twice into one file, and a
// form never moves to another record: a file shows no more than which
// secrets kept their value since the last one.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "vault/records_json.hpp"

namespace vlm::vault {

class SealedForms {
 public:
  void keep(std::string_view owner, std::string_view field, std::string_view plain, const ProtectedValue& form);

  // The form kept for the place with that plain value, made with the key
  // named `key_name`, moved into `to`; none when there is no such form.
  std::optional<ProtectedValue> pass_on(std::string_view owner, std::string_view field, std::string_view plain,
                                        std::string_view key_name, SealedForms& to);

  // The names of the keys the kept forms were made with.
  const std::set<std::string, std::less<>>& key_names() const { return key_names_; }

 private:
  struct Kept {
    std::string owner;
    std::string field;
    std::string plain;
    ProtectedValue form;
    bool passed = false;
  };

  void add(Kept kept);
  // Where the form of that place is that was not passed on yet.
  std::optional<size_t> find(std::string_view owner, std::string_view field);

  std::vector<Kept> forms_;  // in the order kept
  // A save visits the records in the order of the file it replaces: `find`
  // looks a few forms on from the last one found first, and makes the index
  // (place to positions) only when a record came or went before that.
  size_t next_ = 0;
  std::unordered_multimap<std::string, size_t> index_;
  std::set<std::string, std::less<>> key_names_;
};

}  // namespace vlm::vault
