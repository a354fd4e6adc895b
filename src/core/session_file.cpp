#include "core/session_file.hpp"

#include <unistd.h>

#include "common/file_io.hpp"
#include "common/json_text.hpp"
#include "platform/dirs.hpp"

namespace vlm::session_file {
namespace {

constexpr const char* kFileName = "session.json";
// An e-mail address and a token; anything larger is not a session.
constexpr size_t kMaxMib = 1;

}  // namespace

std::filesystem::path vlm_dir() { return platform::shared_appdata_dir() / "vlm-id"; }

Status write(const std::string& email, const std::string& token) {
  const auto dir = vlm_dir();
  const auto path = dir / kFileName;
  nlohmann::ordered_json content;
  content["email"] = email;
  content["token"] = token;
  const std::string text = content.dump();
  // A file read() cannot read would lose the session that is there now.
  if (text.size() > (kMaxMib << 20)) {
    return Error("the session file " + path.string() + " would be larger than " + std::to_string(kMaxMib) + " MiB");
  }
  if (Status made = create_dirs(dir, 0700); !made) return made;
  return write_file_atomic(path, text, 0600);
}

Json read() {
  auto text = read_file(vlm_dir() / kFileName, kMaxMib);
  if (!text) return nullptr;
  // The parser refuses text that is not UTF-8.
  Result<Json> value = parse_json(*text);
  return value ? std::move(value).value() : Json(nullptr);
}

void clear() { ::unlink((vlm_dir() / kFileName).c_str()); }

}  // namespace vlm::session_file
