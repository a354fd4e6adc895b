// The protected storage's file (protected_store.hpp), as found on disk. A
// file that is not a JSON object is reported damaged, and moved aside by the
// next change; otherwise every key reads, or its refusal says which key did
// not reveal. A value set then reads back as set, and every other value
// reads as before.
//
// Input: the file's text.
#include "fixed_codec.hpp"
#include "window/protected_store.hpp"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeys[] = {"vlmid.token", "vlmid.email", "other"};

using Values = std::vector<Result<std::optional<std::string>>>;

Values read_all(window::ProtectedStore& store) {
  Values values;
  for (const std::string_view key : kKeys) values.push_back(store.get(key));
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fixed_codec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = fuzz::scratch_dir() / "storage";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directory(dir);
  const fs::path file = dir / "storage.json";
  if (!write_file_atomic(file, std::string(fuzz::as_text(data, size)), 0600)) fuzz::fail("write the file");

  window::ProtectedStore store(file, fuzz::fixed_codec());
  const Values before = read_all(store);
  const std::string damaged = "the protected storage file " + file.string() + " is damaged";
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i]) continue;
    const std::string text = err(before[i].error());
    fuzz::check(text == damaged || text.starts_with("reveal " + std::string(kKeys[i]) + ": "),
                "a refusal says the file is damaged or which key did not reveal: " + text);
  }
  const bool is_damaged = !before[0] && err(before[0].error()) == damaged;

  fuzz::check(store.set("other", "value").ok(), "a value is set");
  const Values after = read_all(store);
  fuzz::check(after[2].ok() && after[2]->value_or("") == "value", "the value set reads back");
  for (size_t i = 0; i + 1 < before.size(); ++i) {
    if (is_damaged) {
      fuzz::check(after[i].ok() && !after[i]->has_value(), "after a damaged file, only the value set is there");
    } else {
      fuzz::check(after[i].ok() == before[i].ok() && (!after[i] || *after[i] == *before[i]),
                  "every other value reads as before");
    }
  }
  fuzz::check(is_damaged == (std::distance(fs::directory_iterator(dir), fs::directory_iterator()) == 2),
              "a damaged file, and only that, is moved aside");
  return 0;
}
