/*
 * Keeps the protected forms from the previous vault file together with their place and plain
 * value, so a save can reuse a form by moving it into the SealedForms built for the new file. A
 * lookup first scans a short window after the last hit, because a save visits records in the old
 * file's order. The place index is built only when that scan misses. A form is marked passed when
 * it is moved, so find never returns it again.
 */
#include "vault/sealed_forms.hpp"

#include <algorithm>

namespace vlm::vault {
namespace {

// Forms looked at past the last one found before the index is made: a few
// records deleted in one save.
constexpr size_t kLookAhead = 8;

std::string place_of(std::string_view owner, std::string_view field) {
  std::string place;
  place.reserve(owner.size() + 1 + field.size());
  // Without the separator, owner "ab" with field "c" and owner "a" with field "bc" would share a
  // key.
  place.append(owner).push_back('\0');  // no field name holds one
  place.append(field);
  return place;
}

}  // namespace

void SealedForms::add(Kept kept) {
  if (!key_names_.contains(kept.form.key)) key_names_.insert(kept.form.key);
  // Once the index exists it must track every new form. Before that, find builds it from all of
  // forms_ at once.
  if (!index_.empty()) index_.emplace(place_of(kept.owner, kept.field), forms_.size());
  forms_.push_back(std::move(kept));
}

void SealedForms::keep(std::string_view owner, std::string_view field, std::string_view plain,
                       const ProtectedValue& form) {
  add(Kept{std::string(owner), std::string(field), std::string(plain), form});
}

std::optional<size_t> SealedForms::find(std::string_view owner, std::string_view field) {
  const auto here = [&](size_t at) {
    const Kept& kept = forms_[at];
    return !kept.passed && kept.owner == owner && kept.field == field;
  };
  // For example, with next_ at 5 and 20 forms, positions 5 through 12 are tried before the index
  // is used.
  for (size_t at = next_; at < std::min(forms_.size(), next_ + kLookAhead); ++at) {
    if (here(at)) return next_ = at + 1, at;
  }
  if (index_.empty()) {
    for (size_t at = 0; at < forms_.size(); ++at) index_.emplace(place_of(forms_[at].owner, forms_[at].field), at);
  }
  std::optional<size_t> first;
  const auto [begin, end] = index_.equal_range(place_of(owner, field));
  for (auto entry = begin; entry != end; ++entry) {
    // The lowest unpassed position wins, keeping the old file's order when one place holds several
    // forms.
    if (!forms_[entry->second].passed && (!first || entry->second < *first)) first = entry->second;
  }
  if (first) next_ = *first + 1;
  return first;
}

std::optional<ProtectedValue> SealedForms::pass_on(std::string_view owner, std::string_view field,
                                                   std::string_view plain, std::string_view key_name,
                                                   SealedForms& to) {
  const std::optional<size_t> at = find(owner, field);
  if (!at) return std::nullopt;
  Kept& kept = forms_[*at];
  // A changed plain value, or a form made under another key name, is left in place unpassed and
  // yields none.
  if (kept.plain != plain || kept.form.key != key_name) return std::nullopt;
  kept.passed = true;
  ProtectedValue form = kept.form;
  // The moved-from entry stays in forms_ with empty strings but passed set, so find skips it from
  // now on.
  to.add(std::move(kept));
  return form;
}

}  // namespace vlm::vault
