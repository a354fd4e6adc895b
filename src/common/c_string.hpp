// Text that the system or a C library takes as a C string: a local path, a
// host or user name, an address, a password or passphrase. There it ends at
// its first NUL, so whatever follows would be dropped unseen and the call
// would name something else ("/tmp/victim\0.txt" opens "/tmp/victim", the
// password "P\0x" logs in with "P"). Such text is refused before it reaches
// the call, naming the field it came in.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace vlm {

bool holds_nul(std::string_view text);

// Fails for text that holds a NUL: "`{field}` contains a NUL character".
Status refuse_nul(std::string_view field, std::string_view text);

}  // namespace vlm
