#include "platform/desktop_keyring.hpp"

// The search by object paths and the read of one item's secret: one D-Bus
// round trip each, where the stable calls make a proxy per item first.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "common/thread_start.hpp"

namespace vlm::platform {
namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(5);
constexpr auto kPromptLimit = std::chrono::seconds(120);

const SecretSchema* vault_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = kKeyringSchema;
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"vault-dir", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// Cancels its GCancellable once `limit` has passed, unless it ends first.
// libsecret's calls wait on D-Bus with no limit of their own that we choose.
// Its watcher is a thread: when none can be had, the cancellable is
// cancelled at once and `unstarted` says why.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    Result<std::thread> watcher = start_thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!ended_changed_.wait_for(lock, limit, [this] { return ended_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
    if (watcher) {
      watcher_ = std::move(*watcher);
    } else {
      unstarted_ = std::move(watcher).error();
      g_cancellable_cancel(cancellable_);
    }
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  const std::optional<Error>& unstarted() const { return unstarted_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  bool expired_ = false;
  std::optional<Error> unstarted_;
  std::thread watcher_;
};

// The message of `error`, which is freed.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "failed";
  if (error != nullptr) g_error_free(error);
  return text;
}

Error keyring_error(std::string cause) { return Error(std::move(cause)).context("desktop keyring"); }

Error call_failed(GError* error, Deadline& deadline, const char* waiting_for) {
  if (deadline.unstarted()) {
    if (error != nullptr) g_error_free(error);
    return Error(*deadline.unstarted()).context("desktop keyring");
  }
  if (deadline.expired()) {
    if (error != nullptr) g_error_free(error);
    return keyring_error(std::string("no answer ") + waiting_for);
  }
  return keyring_error(take_message(error));
}

// Like GDBus, but never starting a bus of its own (dbus-launch).
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Our reference to the Secret Service: libsecret keeps one per process
// (until secret_service_disconnect), and hands out a reference per call.
struct ServiceRef {
  SecretService* service;
  ServiceRef(SecretService* held) : service(held) {}
  ServiceRef(ServiceRef&& other) noexcept : service(std::exchange(other.service, nullptr)) {}
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
  ~ServiceRef() {
    if (service != nullptr) g_object_unref(service);
  }
};

// The service the last connect_service reached, for the checks of a key
// still held, which must stay cheap: no Deadline (a thread each), but the
// proxy's own time limit on each call.
std::mutex reached_mutex;
SecretService* reached = nullptr;  // a reference of ours

void remember(SecretService* service) {
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service),
                                   static_cast<gint>(std::chrono::milliseconds(kAnswerLimit).count()));
  std::lock_guard lock(reached_mutex);
  if (reached == service) return;
  if (reached != nullptr) g_object_unref(reached);
  reached = SECRET_SERVICE(g_object_ref(service));
}

ServiceRef last_reached() {
  std::lock_guard lock(reached_mutex);
  return ServiceRef(reached != nullptr ? SECRET_SERVICE(g_object_ref(reached)) : nullptr);
}

// The next call connects anew, as a new process does.
void forget_service() {
  std::lock_guard lock(reached_mutex);
  if (reached != nullptr) g_object_unref(reached);
  reached = nullptr;
  secret_service_disconnect();
}

// The Secret Service with a session open, or why none answered.
using Reached = std::variant<ServiceRef, std::string>;

Result<Reached> connect_service() {
  if (!session_bus_present()) return Reached(std::string("no session bus"));
  Deadline deadline(kAnswerLimit);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
  if (service != nullptr) {
    remember(service);
    return Reached(ServiceRef(service));
  }
  if (deadline.unstarted()) return call_failed(error, deadline, "");
  if (deadline.expired()) {
    if (error != nullptr) g_error_free(error);
    return Reached(std::string("no answer from the Secret Service within 5 s"));
  }
  return Reached("no Secret Service on the session bus: " + take_message(error));
}

struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
  void add(const char* name, const std::string& value) {
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
  }
};

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { clear(); }
  void clear() {
    g_list_free_full(items, g_object_unref);
    items = nullptr;
  }
};

std::string attribute_of(SecretItem* item, const char* name) {
  GHashTable* attributes = secret_item_get_attributes(item);
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  std::string text = value != nullptr ? value : "";
  g_hash_table_unref(attributes);
  return text;
}

// The items with `attributes`, whatever their schema, their secrets loaded
// where they are unlocked. A keyring locked since it started (a desktop
// login that did not unlock it) shows its items' attributes only hashed and
// their schema not at all, so a search by our schema would miss them; an
// item's attributes as seen here stay those of the moment of the search.
Status search(SecretService* service, GHashTable* attributes, ItemList& found) {
  Deadline deadline(kAnswerLimit);
  GError* error = nullptr;
  found.items = secret_service_search_sync(
      service, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      deadline.cancellable(), &error);
  if (error != nullptr) return call_failed(error, deadline, "within 5 s");
  return {};
}

// Unlocks the locked ones of `items` through the keyring's prompt; false
// when none was locked.
Result<bool> unlock(SecretService* service, GList* items) {
  GList* locked = nullptr;
  guint locked_count = 0;
  for (GList* item = items; item != nullptr; item = item->next) {
    if (secret_item_get_locked(SECRET_ITEM(item->data))) {
      locked = g_list_prepend(locked, item->data);
      ++locked_count;
    }
  }
  if (locked == nullptr) return false;
  GError* error = nullptr;
  Deadline deadline(kPromptLimit);
  const gint unlocked = secret_service_unlock_sync(service, locked, deadline.cancellable(), nullptr, &error);
  g_list_free(locked);
  if (error != nullptr) return call_failed(error, deadline, "from its prompt within 120 s");
  if (unlocked < static_cast<gint>(locked_count)) {
    return keyring_error("it is locked, and the prompt to unlock it was dismissed");
  }
  return true;
}

}  // namespace

Result<KeyringAnswer> find_vault_keys(const std::string& vault_dir, const std::string& key_id) {
  auto connected = connect_service();
  if (!connected) return std::move(connected).error();
  if (auto* why = std::get_if<std::string>(&*connected)) return KeyringAnswer{*why, {}};
  SecretService* service = std::get<ServiceRef>(*connected).service;

  Attributes attributes;
  attributes.add("vault-dir", vault_dir);
  if (!key_id.empty()) attributes.add("key-id", key_id);
  ItemList found;
  if (Status searched = search(service, attributes.table, found); !searched) return std::move(searched).error();
  Result<bool> unlocked = unlock(service, found.items);
  if (!unlocked) return std::move(unlocked).error();
  if (*unlocked) {
    // Searched again, to see the unlocked items' own attributes and secrets.
    found.clear();
    if (Status searched = search(service, attributes.table, found); !searched) return std::move(searched).error();
  }

  KeyringAnswer answer;
  for (GList* entry = found.items; entry != nullptr; entry = entry->next) {
    auto* item = SECRET_ITEM(entry->data);
    if (attribute_of(item, "xdg:schema") != kKeyringSchema) continue;  // another program's
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;  // locked again meanwhile
    const char* text = secret_value_get_text(value);
    if (text != nullptr) answer.items.push_back({attribute_of(item, "key-id"), text});
    secret_value_unref(value);
  }
  return answer;
}

bool holds_vault_key(const std::string& vault_dir, const std::string& key_id, const std::string& secret) {
  const ServiceRef ref = last_reached();
  SecretService* service = ref.service;
  if (service == nullptr) return false;

  Attributes attributes;
  attributes.add("vault-dir", vault_dir);
  attributes.add("key-id", key_id);
  attributes.add("xdg:schema", kKeyringSchema);
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  bool held = false;
  if (secret_service_search_for_dbus_paths_sync(service, nullptr, attributes.table, nullptr, &unlocked, &locked,
                                                &error)) {
    held = locked != nullptr && *locked != nullptr;
    for (gchar** path = unlocked; !held && error == nullptr && path != nullptr && *path != nullptr; ++path) {
      SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, *path, nullptr, &error);
      if (value == nullptr) continue;
      const char* text = secret_value_get_text(value);
      held = text != nullptr && secret == text;
      secret_value_unref(value);
    }
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (error != nullptr) g_error_free(error);
  if (!held) forget_service();
  return held;
}

Status store_vault_key(const std::string& vault_dir, const std::string& key_id, const std::string& label,
                       const std::string& secret) {
  auto connected = connect_service();
  if (!connected) return std::move(connected).error();
  if (auto* why = std::get_if<std::string>(&*connected)) return keyring_error(*why);
  SecretService* service = std::get<ServiceRef>(*connected).service;

  Attributes attributes;
  attributes.add("vault-dir", vault_dir);
  attributes.add("key-id", key_id);
  SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
  Deadline deadline(kPromptLimit);
  GError* error = nullptr;
  const gboolean stored = secret_service_store_sync(service, vault_key_schema(), attributes.table,
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    deadline.cancellable(), &error);
  secret_value_unref(value);
  if (!stored) return call_failed(error, deadline, "from its prompt within 120 s");
  return {};
}

}  // namespace vlm::platform
