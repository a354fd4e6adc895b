#include "vault/key_store.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "platform/desktop_keyring.hpp"
#include "platform/random.hpp"
#include "vault/vault_file.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

using KeyPtr = std::shared_ptr<const SecretKey>;

constexpr std::string_view kKeyringSource = "keyring";

// What this process knows of one vault directory's keys.
struct DirectoryKeys {
  // Recursive: making a key first loads the vault, which finds keys.
  std::recursive_mutex mutex;
  bool asked = false;
  // Why no keyring answered (the key file alone is used then).
  std::optional<std::string> absent;
  std::vector<KeyPtr> in_keyring;
  // The last failed ask (a refusal, say) and how many there were: calls
  // that waited while it was asked share its answer rather than prompt
  // once more each.
  std::atomic<uint64_t> failures = 0;
  std::optional<Error> last_failure;
};

DirectoryKeys& keys_of(const std::string& directory) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<DirectoryKeys>> known;
  std::lock_guard lock(mutex);
  auto& entry = known[directory];
  if (!entry) entry = std::make_unique<DirectoryKeys>();
  return *entry;
}

std::string directory_of(const fs::path& vault_path) {
  return fs::absolute(vault_path.parent_path()).lexically_normal().string();
}

std::string item_label(const std::string& directory) {
  return "Velmoran SSH Client vault key (" + directory + ")";
}

std::string key_text(const SecretKey& key) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

// The keyring's items as keys; an item that does not hold a key is passed over.
std::vector<KeyPtr> keys_in(const std::vector<platform::KeyringItem>& items) {
  std::vector<KeyPtr> keys;
  for (const platform::KeyringItem& item : items) {
    Result<std::string> bytes = base64_decode(item.secret);
    if (!bytes || bytes->size() != kKeySize) continue;
    KeyPtr key = make_key(*bytes, kKeyringSource);
    sodium_memzero(bytes->data(), bytes->size());
    if (key->id == item.key_id) keys.push_back(std::move(key));
  }
  return keys;
}

const KeyPtr* with_id(const std::vector<KeyPtr>& keys, std::string_view id) {
  const auto found = std::find_if(keys.begin(), keys.end(), [&](const KeyPtr& key) { return key->id == id; });
  return found == keys.end() ? nullptr : &*found;
}

// Stores `key` in the keyring and reads it back: the keyring's copy, or why
// there is none.
Result<KeyPtr> store_in_keyring(const std::string& directory, const SecretKey& key) {
  if (Status stored = platform::store_vault_key(directory, key.id, item_label(directory), key_text(key)); !stored) {
    return std::move(stored).error();
  }
  Result<platform::KeyringAnswer> back = platform::find_vault_keys(directory, key.id);
  if (!back) return std::move(back).error();
  for (const KeyPtr& copy : keys_in(back->items)) {
    if (copy->bytes == key.bytes) return copy;
  }
  return Error("the stored key did not read back").context("desktop keyring");
}

// Moves the key file's key into the keyring; the file goes only once the
// keyring's copy has read back equal. Any failure keeps the file.
void move_key_file(DirectoryKeys& keys, const std::string& directory, const fs::path& key_file) {
  Result<KeyPtr> from_file = read_key(key_file);
  if (!from_file) return;
  const SecretKey& key = **from_file;
  if (const KeyPtr* held = with_id(keys.in_keyring, key.id); held == nullptr || (*held)->bytes != key.bytes) {
    Result<KeyPtr> copy = store_in_keyring(directory, key);
    if (!copy) return;
    keys.in_keyring.push_back(*copy);
  }
  // The file may have been replaced meanwhile: remove only the key moved.
  Result<KeyPtr> again = read_key(key_file);
  if (again && (*again)->bytes == key.bytes) ::unlink(key_file.c_str());
}

// Asks the keyring once for the directory's keys (and moves the key file's
// key into it); `refresh` asks again. A failure is not remembered, but a call
// that saw fewer failures before it waited for the lock (`seen`) is answered
// with the last one.
Status ask_keyring(DirectoryKeys& keys, uint64_t seen, const std::string& directory, const fs::path& key_file,
                   bool refresh = false) {
  if (keys.asked && !(refresh && !keys.absent)) return {};
  if (keys.failures != seen) return *keys.last_failure;
  Result<platform::KeyringAnswer> answer = platform::find_vault_keys(directory);
  if (!answer) {
    keys.last_failure = answer.error();
    ++keys.failures;
    return std::move(answer).error();
  }
  keys.asked = true;
  keys.absent = answer->absent;
  keys.in_keyring = keys_in(answer->items);
  if (!keys.absent) move_key_file(keys, directory, key_file);
  return {};
}

// One call's hold on a directory's keys, once the keyring has been asked.
struct HeldKeys {
  std::string directory;
  fs::path key_file;
  DirectoryKeys* keys = nullptr;
  uint64_t seen = 0;  // failures before the call waited
  std::unique_lock<std::recursive_mutex> lock;
  // The keyring's keys were read by this call (not by an earlier one).
  bool fresh = false;
};

Result<HeldKeys> hold_keys(const fs::path& vault_path) {
  HeldKeys held{directory_of(vault_path), key_file_path(vault_path), nullptr, 0, {}};
  held.keys = &keys_of(held.directory);
  held.seen = held.keys->failures;
  held.lock = std::unique_lock(held.keys->mutex);
  held.fresh = !held.keys->asked;
  if (Status asked = ask_keyring(*held.keys, held.seen, held.directory, held.key_file); !asked) {
    return std::move(asked).error();
  }
  return held;
}

// Whether `key`, read from the keyring by an earlier call, is still there
// (deleted in the keyring's manager, say, or the keyring gone). One that is
// not makes the call forget what it knew of the keyring and ask it anew, so
// that it answers what a new process would, and never seals a value with a
// key no process can find.
Result<bool> still_in_keyring(HeldKeys& held, const SecretKey& key) {
  if (held.fresh || platform::holds_vault_key(held.directory, key.id, key_text(key))) return true;
  DirectoryKeys& keys = *held.keys;
  keys.asked = false;
  keys.absent.reset();
  keys.in_keyring.clear();
  held.fresh = true;
  if (Status asked = ask_keyring(keys, held.seen, held.directory, held.key_file); !asked) {
    return std::move(asked).error();
  }
  return false;
}

// The keyring's key of `id`, once it is known to be still there; null when
// the keyring does not hold it.
Result<KeyPtr> in_keyring_with_id(HeldKeys& held, std::string_view id) {
  // Twice at most: a key gone from the keyring has the keyring asked anew.
  for (;;) {
    const KeyPtr* found = with_id(held.keys->in_keyring, id);
    if (found == nullptr) return KeyPtr();
    const KeyPtr key = *found;
    Result<bool> still = still_in_keyring(held, *key);
    if (!still) return std::move(still).error();
    if (*still) return key;
  }
}

Error other_key_in_file(std::string_view name, const fs::path& key_file, const SecretKey& held) {
  return Error("it was protected with the key " + std::string(name) + ", but the key file " + key_file.string() +
               " holds the key " + held.name);
}

}  // namespace

Result<KeyPtr> find_key(const fs::path& vault_path, std::string_view name) {
  Result<HeldKeys> held = hold_keys(vault_path);
  if (!held) return std::move(held).error();
  DirectoryKeys& keys = *held->keys;
  const std::string_view id = key_id_in(name);
  Result<KeyPtr> in_keyring = in_keyring_with_id(*held, id);
  if (!in_keyring || *in_keyring) return in_keyring;
  Result<KeyPtr> from_file = read_key(held->key_file);
  if (from_file && (*from_file)->id == id) return from_file;

  // Not where it was looked for: another process may have stored it since.
  if (!keys.absent) {
    if (Status asked = ask_keyring(keys, held->seen, held->directory, held->key_file, true); !asked) {
      return std::move(asked).error();
    }
    if (const KeyPtr* found = with_id(keys.in_keyring, id)) return *found;
  }
  if (from_file) return other_key_in_file(name, held->key_file, **from_file);
  if (name.starts_with(std::string(kKeyringSource) + ":")) {
    if (keys.absent) {
      return Error("it was protected with the key " + std::string(name) +
                   ", which lives in the desktop keyring, and no desktop keyring answered: " + *keys.absent);
    }
    return Error("it was protected with the key " + std::string(name) + ", which the desktop keyring does not hold");
  }
  return from_file;
}

Result<KeyPtr> key_for_saving(const fs::path& vault_path) {
  Result<HeldKeys> held = hold_keys(vault_path);
  if (!held) return std::move(held).error();
  DirectoryKeys& keys = *held->keys;
  // Twice at most: a key gone from the keyring has the keyring asked anew.
  while (!keys.in_keyring.empty()) {
    // Several only after a race of two first saves: every process picks the same.
    const KeyPtr chosen = *std::min_element(keys.in_keyring.begin(), keys.in_keyring.end(),
                                            [](const KeyPtr& a, const KeyPtr& b) { return a->id < b->id; });
    Result<bool> still = still_in_keyring(*held, *chosen);
    if (!still) return std::move(still).error();
    if (*still) return chosen;
  }
  Result<KeyPtr> from_file = read_key(held->key_file);
  if (from_file || from_file.error().os_code() != ENOENT) return from_file;

  // No key anywhere: make one, unless the vault holds values it would strand.
  if (Result<Vault> on_disk = load(vault_path); !on_disk) return std::move(on_disk).error();
  if (keys.absent) return create_key(held->key_file);
  std::array<unsigned char, kKeySize> bytes;
  platform::fill_random(bytes.data(), bytes.size());
  const KeyPtr made = make_key(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               kKeyringSource);
  sodium_memzero(bytes.data(), bytes.size());
  Result<KeyPtr> copy = store_in_keyring(held->directory, *made);
  if (copy) keys.in_keyring.push_back(*copy);
  return copy;
}

}  // namespace vlm::vault
