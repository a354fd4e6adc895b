#include "core/session_file.hpp"

#include <unistd.h>

#include "common/file_io.hpp"
#include "platform/dirs.hpp"

namespace vlm::session_file {
namespace {

constexpr const char* kFileName = "session.json";

}  // namespace

std::filesystem::path vlm_dir() { return platform::shared_appdata_dir() / "vlm-id"; }

Status write(const std::string& email, const std::string& token) {
  const auto dir = vlm_dir();
  if (Status made = create_dirs(dir, 0700, /*tighten=*/true); !made) return made;
  nlohmann::ordered_json content;
  content["email"] = email;
  content["token"] = token;
  return write_file_atomic(dir / kFileName, content.dump(), 0600);
}

Json read() {
  auto text = read_file(vlm_dir() / kFileName);
  if (!text) return nullptr;
  // The parser refuses text that is not UTF-8.
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? Json(nullptr) : value;
}

void clear() { ::unlink((vlm_dir() / kFileName).c_str()); }

}  // namespace vlm::session_file
