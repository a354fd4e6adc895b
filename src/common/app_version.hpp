// The program's own version ("0.2.3"), fixed at build time from the
// project's version. The update check compares offers with it; the window
// answers it to the page.
#pragma once

#include <string_view>

namespace vlm {

std::string_view app_version();

}  // namespace vlm
