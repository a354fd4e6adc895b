/*
 * Runs a private D-Bus session bus and a keyring secrets daemon as child processes, for tests that
 * store vault keys. The constructor writes a bus config and a prompter service file, then starts
 * dbus-daemon. It reads the bus address from the daemon's first stdout line and starts an unlocked
 * keyring. Helpers run dbus-send and secret-tool against that bus through run_on_bus. After each
 * keyring start or stop, wait_for_secret_service polls until the secrets name is present or gone.
 */
#include "support/keyring_session.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vlm::test {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// The schema attribute by which vault key items are searched for and cleared.
constexpr const char* kSchema = "com.orvandelkast.desktop.VaultKey";

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Checked after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A session bus that starts only what its service directory names.
std::string bus_config(const fs::path& socket, const fs::path& services) {
  // The default policy lets any client own any name and send anywhere, so the keyring and test
  // tools need no rules of their own.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + services.string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

KeyringSession::KeyringSession(const TempHome& home)
    : KeyringSession(KeyringOptions{home.home(), home.data_home(), home.root() / "runtime", {}}) {}

KeyringSession::KeyringSession(const KeyringOptions& options) : options_(options) {
  const fs::path services = dir_.path() / "services";
  fs::create_directories(services);
  // With this service file the bus starts the prompter on demand.
  write_file(services / "org.gnome.keyring.SystemPrompter.service",
             "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=/usr/libexec/gcr-prompter\n");
  const fs::path config = dir_.path() / "bus.conf";
  write_file(config, bus_config(dir_.path() / "bus", services));

  // The prompter, started by the bus, inherits the bus's environment.
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--print-address=1"},
      std::vector<std::string>{"DISPLAY=" + options_.display, "HOME=" + options_.home.string(),
                               "XDG_RUNTIME_DIR=" + options_.runtime_dir.string()});
  const auto address = bus_->read_line(20s);
  if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
  bus_address_ = *address;
  start_keyring(true);
}

KeyringSession::~KeyringSession() {
  // The keyring is stopped before the bus it is connected to.
  keyring_.reset();
  bus_.reset();
}

void KeyringSession::start_keyring(bool unlock) {
  std::vector<std::string> argv{"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlock) argv.push_back("--unlock");
  keyring_ = std::make_unique<ChildProcess>(
      argv, std::vector<std::string>{env(), "DISPLAY=" + options_.display, "HOME=" + options_.home.string(),
                                     "XDG_DATA_HOME=" + options_.data_home.string(),
                                     "XDG_RUNTIME_DIR=" + options_.runtime_dir.string()});
  // With --unlock the daemon reads the unlock password from stdin; stdin is closed right after, so
  // it reads nothing more.
  if (unlock) keyring_->write(password());
  keyring_->close_stdin();
  // Returns only once the daemon owns the secrets name on the bus, or throws after 20 s.
  wait_for_secret_service(true);
}

void KeyringSession::stop_keyring() {
  keyring_.reset();
  // Waits until the name is released, so a following start cannot meet the old daemon.
  wait_for_secret_service(false);
}

void KeyringSession::restart_locked() {
  stop_keyring();
  // Started without --unlock, so the new daemon is left locked.
  start_keyring(false);
}

void KeyringSession::wait_for_secret_service(bool present) const {
  const std::string answer = present ? "boolean true" : "boolean false";
  const auto until = std::chrono::steady_clock::now() + 20s;
  // NameHasOwner replies "boolean true" or "boolean false"; the check is repeated every 50 ms
  // until the wanted reply appears.
  while (run_on_bus({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
             .find(answer) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error(present ? "gnome-keyring-daemon did not start" : "gnome-keyring-daemon did not stop");
    }
    std::this_thread::sleep_for(50ms);
  }
}

void KeyringSession::lock() {
  run_on_bus({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
              "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
              "array:objpath:/org/freedesktop/secrets/collection/login"});
}

std::string KeyringSession::secret_tool(const std::vector<std::string>& args) const {
  // secret-tool prints an item's attributes on stderr: both streams, line
  // by line, keep each item's lines together.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec stdbuf -oL \"$0\" \"$@\" 2>&1", "/usr/bin/secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_on_bus(argv);
}

std::vector<std::string> KeyringSession::vault_key_items() const {
  std::vector<std::string> items;
  std::string output;
  try {
    output = secret_tool({"search", "--all", "xdg:schema", kSchema});
  } catch (const std::runtime_error&) {
    return items;  // secret-tool fails when nothing matches
  }
  // Each item starts at a line beginning with '['. Example: "[a]\nx\n[b]\ny\n" splits into
  // "[a]\nx\n" and "[b]\ny\n".
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find("\n[", start);
    end = end == std::string::npos ? output.size() : end + 1;
    items.push_back(output.substr(start, end - start));
    start = end;
  }
  return items;
}

void KeyringSession::clear_vault_keys() const {
  try {
    secret_tool({"clear", "xdg:schema", kSchema});
  } catch (const std::runtime_error&) {
    // nothing to clear
  }
}

std::string KeyringSession::run_on_bus(const std::vector<std::string>& argv) const {
  ChildProcess child(argv, {env(), "HOME=" + options_.home.string()});
  child.close_stdin();
  std::string output;
  while (auto line = child.read_line(30s)) output += *line + "\n";
  const auto status = child.wait(30s);
  // A non-zero exit throws, as does no exit within 30 s, which is reported as -1.
  if (status != 0) throw std::runtime_error(argv[0] + " failed (" + std::to_string(status.value_or(-1)) + ")");
  return output;
}

}  // namespace vlm::test
