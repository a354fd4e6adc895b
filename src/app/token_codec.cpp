/*
 * Turns a value of the page's storage into the sealed JSON form and back. protect makes the
 * vault's directory, gets the key for saving and seals the plain text under the prefixed name.
 * reveal checks that the form has its three string fields and hands them, with the same prefixed
 * name, to a VaultSecrets for the vault path.
 */
#include "app/token_codec.hpp"

#include "common/file_io.hpp"
#include "common/json_text.hpp"
#include "vault/key_store.hpp"
#include "vault/secret_box.hpp"
#include "vault/vault_secrets.hpp"

namespace vlm::app {
namespace {

std::string bound_name(std::string_view name) { return "storage:" + std::string(name); }

}  // namespace

Result<std::string> TokenCodec::protect(std::string_view name, std::string_view plain) {
  // The key file lives beside the vault, whose directory may not exist yet.
  if (Status made = create_dirs(vault_path_.parent_path(), 0700); !made) return std::move(made).error();
  auto key = vault::key_for_saving(vault_path_);
  if (!key) return std::move(key).error();
  const vault::ProtectedValue sealed = vault::seal(**key, bound_name(name), plain);
  nlohmann::ordered_json form;
  form["protected"] = sealed.scheme;
  form["key"] = sealed.key;
  form["data"] = sealed.data;
  return form.dump();
}

Result<std::string> TokenCodec::reveal(std::string_view name, std::string_view stored) {
  Result<Json> parsed = parse_json(stored);
  // Text that does not parse becomes a null Json, which fails the shape check below with the same
  // message as a malformed form.
  const Json form = parsed ? std::move(parsed).value() : Json();
  if (!form.is_object() || !form.contains("protected") || !form.contains("key") || !form.contains("data") ||
      !form["protected"].is_string() || !form["key"].is_string() || !form["data"].is_string()) {
    return Error("the stored value is not in the protected form");
  }
  const vault::ProtectedValue value{form["protected"].get<std::string>(), form["key"].get<std::string>(),
                                    form["data"].get<std::string>()};
  vault::VaultSecrets secrets(vault_path_);
  return secrets.reveal({}, bound_name(name), value);
}

}  // namespace vlm::app
