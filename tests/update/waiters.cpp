#include "waiters.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace vlm::test {

std::vector<pid_t> restart_waiters_of(pid_t owner) {
  const std::string name = "brenvik-upd-" + std::to_string(owner);
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The shell's arguments: /bin/sh, -c, the script, then its $0.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argument;
    for (int i = 0; i < 4 && std::getline(cmdline, argument, '\0'); ++i) {
      if (i == 3 && argument == name) found.push_back(std::stoi(pid));
    }
  }
  return found;
}

}  // namespace vlm::test
