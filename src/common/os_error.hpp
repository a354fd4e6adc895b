// The one rendering of a failed operating-system call:
// "{the system's message} (os error {errno})", e.g.
// "No such file or directory (os error 2)".
#pragma once

#include <string>

#include "common/error.hpp"

namespace vlm {

std::string os_error_text(int errno_value);

// An Error whose cause is os_error_text(errno_value), with that os_code.
Error os_error(int errno_value);

}  // namespace vlm
