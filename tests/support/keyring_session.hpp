// A private session bus with an unlocked GNOME Keyring on it, for tests of
// the vault's key in the desktop keyring.
//
// The bus is a dbus-daemon of its own (a unix socket in the session's
// directory) that starts nothing on demand except the keyring's prompter
// (gcr-prompter), so a stopped keyring stays stopped. gnome-keyring-daemon
// runs in the foreground with its secrets component, its "login" keyring
// made and unlocked with password(), kept under the data directory given.
// Prompts show on `display`; with none (the default) gcr-prompter cannot
// start, and every prompt counts as dismissed.
//
// Programs reach the bus through env(); secret-tool is run on it for the
// checks. Needs dbus-daemon, gnome-keyring and libsecret-tools.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {

struct KeyringOptions {
  // HOME, XDG_DATA_HOME (the keyring files) and XDG_RUNTIME_DIR of the keyring.
  std::filesystem::path home;
  std::filesystem::path data_home;
  std::filesystem::path runtime_dir;
  // The X display the prompter shows on; empty: prompts cannot show.
  std::string display;
};

class KeyringSession {
 public:
  explicit KeyringSession(const KeyringOptions& options);
  // For a test's private home (TempHome).
  explicit KeyringSession(const TempHome& home);
  // Stops the keyring and the bus.
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  static std::string password() { return "keyring-test-password"; }

  const std::string& bus_address() const { return bus_address_; }
  // "DBUS_SESSION_BUS_ADDRESS=..." for a child's environment.
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus_address_; }

  // Ends gnome-keyring-daemon; the bus stays, with no Secret Service on it.
  void stop_keyring();
  // Locks the "login" keyring (unlocking it again needs its prompt).
  void lock();
  // Ends gnome-keyring-daemon and starts it again without unlocking: the
  // "login" keyring is then locked as loaded from its file, as after a
  // desktop login that did not unlock it (its items show hashed attributes
  // and no schema until it is unlocked).
  void restart_locked();

  // `secret-tool ARGS...` on this bus; its output and error output (throws
  // on failure).
  std::string secret_tool(const std::vector<std::string>& args) const;
  // The items of the program's schema, as secret-tool prints them, one
  // string per item.
  std::vector<std::string> vault_key_items() const;
  // Removes every item of the program's schema.
  void clear_vault_keys() const;

 private:
  void start_keyring(bool unlock);
  // Waits until the Secret Service's name is owned on the bus (or not).
  void wait_for_secret_service(bool present) const;
  std::string run_on_bus(const std::vector<std::string>& argv) const;

  KeyringOptions options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string bus_address_;
};

}  // namespace vlm::test
