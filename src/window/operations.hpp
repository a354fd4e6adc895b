// The window's own operations the page may call besides the host's commands,
// as one table (the page's permission grant, bound to the window "main").
//
// Every operation in the table is allowed; of those, the ones marked
// supported work here and the others answer `not_supported_text`. A name
// that is not in the table (setting the title, hiding, resizing or moving the
// window from script, making windows, ending the program, file access ...) is
// refused with `not_allowed_text` and nothing runs.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vlm::window {

struct Operation {
  std::string_view name;  // "window.minimize"
  std::string_view area;  // "Window, actions"
  bool supported = false;
};

// The whole grant, in table order.
std::span<const Operation> operation_table();

enum class Verdict { Run, NotSupported, NotAllowed };

Verdict check_operation(std::string_view name);

std::string not_allowed_text(std::string_view name);
std::string not_supported_text(std::string_view name);

}  // namespace vlm::window
