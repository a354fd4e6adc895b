/*
 * Answers the version string that the build defines as VLM_VERSION.
 */
#include "common/app_version.hpp"

namespace vlm {

std::string_view app_version() { return VLM_VERSION; }

}  // namespace vlm
