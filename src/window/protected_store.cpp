#include "window/protected_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/file_io.hpp"
#include "common/json_text.hpp"

namespace vlm::window {
namespace fs = std::filesystem;
namespace {

// A few short values; a larger file is not ours.
constexpr size_t kMaxMib = 1;

// The file's text; an empty object's when there is no file.
Result<std::string> read_store(const fs::path& file) {
  Result<std::string> text = read_file(file, kMaxMib);
  if (!text && text.error().os_code() == ENOENT) return std::string("{}");
  return std::move(text).context("read the protected storage file " + file.string());
}

// A regular file too large for read_store: grown so by a build that did not
// check, it is no use to anyone as it is.
bool too_large_to_read(const fs::path& file) {
  struct stat info{};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<uintmax_t>(info.st_size) > (kMaxMib << 20);
}

// Moves the file aside as "<name>.damaged-<seconds since 1970>", with "-2",
// "-3", ... after it when that name is taken (files moved aside within one
// second), so none moved aside before is replaced.
Status move_aside(const fs::path& file) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  fs::path aside = file;
  aside += ".damaged-" + std::to_string(stamp);
  constexpr int kTries = 1000;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    fs::path name = aside;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    Status moved = rename_unless_taken(file, name);
    if (moved || moved.error().os_code() != EEXIST) return std::move(moved).context("move aside " + file.string());
  }
  return Error("every name tried is taken").context("move aside " + file.string());
}

// The entries the text holds, none when it is not one JSON object.
std::optional<Json> entries_of(std::string_view text) {
  Result<Json> entries = parse_json(text);
  if (!entries || !entries->is_object()) return std::nullopt;
  return std::move(entries).value();
}

}  // namespace

bool valid_storage_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ProtectedStore::ProtectedStore(fs::path file, SecretCodec& codec) : file_(std::move(file)), codec_(codec) {}

Result<Json> ProtectedStore::load() {
  Result<std::string> text = read_store(file_);
  if (!text) return std::move(text).error();
  std::optional<Json> entries = entries_of(*text);
  if (!entries) return Error("the protected storage file " + file_.string() + " is damaged");
  return std::move(*entries);
}

// Parses the file's text; a damaged or too large file is moved aside and
// reads as empty.
Result<Json> ProtectedStore::load_for_change() {
  if (Result<std::string> text = read_store(file_); !text) {
    if (!too_large_to_read(file_)) return std::move(text).error();
  } else if (std::optional<Json> entries = entries_of(*text)) {
    return std::move(*entries);
  }
  if (Status moved = move_aside(file_); !moved) return std::move(moved).error();
  return Json::object();
}

Status ProtectedStore::store(std::string_view key, const Json& entries) {
  const std::string text = entries.dump(2) + "\n";
  // A file read_store cannot read would lose every value, the others too.
  if (text.size() > (kMaxMib << 20)) {
    return Error("the protected storage file " + file_.string() + " would be larger than " +
                 std::to_string(kMaxMib) + " MiB")
        .context("cannot store " + std::string(key));
  }
  if (Status made = create_dirs(file_.parent_path(), 0700); !made) return made;
  return write_file_atomic(file_, text, 0600);
}

Result<std::optional<std::string>> ProtectedStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  Result<Json> entries = load();
  if (!entries) return std::move(entries).error();
  const auto found = entries->find(key);
  if (found == entries->end() || !found->is_string()) return std::optional<std::string>{};
  Result<std::string> plain = codec_.reveal(key, found->get<std::string>());
  if (!plain) return std::move(plain).error().context("reveal " + std::string(key));
  return std::optional<std::string>(std::move(plain).value());
}

Status ProtectedStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  Result<Json> entries = load_for_change();
  if (!entries) return std::move(entries).error();
  Result<std::string> sealed = codec_.protect(key, value);
  if (!sealed) return std::move(sealed).error().context("protect " + std::string(key));
  (*entries)[std::string(key)] = std::move(sealed).value();
  return store(key, *entries);
}

Status ProtectedStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  Result<Json> entries = load_for_change();
  if (!entries) return std::move(entries).error();
  if (entries->erase(std::string(key)) == 0) return {};
  return store(key, *entries);
}

}  // namespace vlm::window
