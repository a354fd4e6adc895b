/*
 * Maps Manifest onto the vault's record reader and writer through a Shape specialisation. Reading
 * the server's text, writing compact JSON and decoding the update_apply argument therefore all
 * share this one field list.
 */
#include "update/manifest.hpp"

#include "vault/record_mapping.hpp"

namespace vlm::vault::mapping {

template <>
struct Shape<update::Manifest> {
  static constexpr std::string_view expecting = "struct Manifest";
  static constexpr bool all_required = true;
  // The tuple's order fixes the key order of written text and the value order of the array form.
  static constexpr auto fields = std::make_tuple(field("version", &update::Manifest::version),
                                                 field("url", &update::Manifest::url),
                                                 field("sig", &update::Manifest::sig));
};

}  // namespace vlm::vault::mapping

namespace vlm::update {

Result<Manifest> read_manifest(std::string_view text) { return vault::mapping::read_text<Manifest>(text, {}); }

std::string manifest_json(const Manifest& manifest) {
  std::string out;
  vault::mapping::write_text(manifest, out, vault::JsonForm::Compact, 0);
  return out;
}

}  // namespace vlm::update

namespace vlm {

template <>
Result<update::Manifest> decode_json<update::Manifest>(const Json& value) {
  return vault::mapping::read_argument<update::Manifest>(value);
}

}  // namespace vlm
