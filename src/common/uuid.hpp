// Random identifiers: UUID version 4 (RFC 9562) in lower-case hyphenated
// text, e.g. "3f2b8c1e-9a4d-4f6b-8e2a-1c0d5e7f9a3b".
#pragma once

#include <string>

namespace vlm {

std::string new_uuid_v4();

}  // namespace vlm
