// Which addresses the window hands to the system's browser ("browser.open"):
// http and https addresses with a host, and nothing else (no files, no
// scripts, no other programs' schemes). The address is handed on as given;
// it is never put through a shell.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm::window {

// The address when the browser may be given it, else why not.
Result<std::string> web_address(std::string_view text);

}  // namespace vlm::window
