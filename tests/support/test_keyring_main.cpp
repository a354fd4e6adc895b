// vlm-test-keyring: a private session bus with an unlocked GNOME Keyring
// (keyring_session.hpp) for tests written in other languages.
//
//   vlm-test-keyring HOME DATA_HOME RUNTIME_DIR [DISPLAY]
//   {"busAddress":"unix:path=/tmp/.../bus,guid=...","password":"..."}
//
// Then one command per input line, each answered with one JSON line:
//   lock            locks the login keyring             {"ok":true}
//   restart-locked  restarts it with the keyring locked {"ok":true}
//   items           the items of the program's schema   {"items":["...", ...]}
// Everything stops when the standard input closes.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/keyring_session.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: vlm-test-keyring HOME DATA_HOME RUNTIME_DIR [DISPLAY]\n";
    return 2;
  }
  try {
    vlm::test::KeyringSession keyring({argv[1], argv[2], argv[3], argc == 5 ? argv[4] : ""});
    std::cout << nlohmann::json({{"busAddress", keyring.bus_address()}, {"password", keyring.password()}}).dump()
              << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "lock") {
        keyring.lock();
        std::cout << nlohmann::json({{"ok", true}}).dump() << std::endl;
      } else if (line == "restart-locked") {
        keyring.restart_locked();
        std::cout << nlohmann::json({{"ok", true}}).dump() << std::endl;
      } else if (line == "items") {
        std::cout << nlohmann::json({{"items", keyring.vault_key_items()}}).dump() << std::endl;
      } else {
        std::cout << nlohmann::json({{"error", "unknown command " + line}}).dump() << std::endl;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "vlm-test-keyring: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
