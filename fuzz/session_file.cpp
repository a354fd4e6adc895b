// The shared account-session file (core/session_file.hpp) as another
// program may have left it. What reads is the text's JSON value: written
// again and parsed, it reads back equal. A session in it (an object with a
// string "email" and "token") written back through the program reads as
// exactly those two members, in the file's fixed compact form, with the
// file 0600 in a 0700 directory. A text the reader turns away is not JSON
// it accepts.
//
// Input: the file's bytes.
#include <sys/stat.h>

#include <cstdlib>

#include "common/file_io.hpp"
#include "common/json_text.hpp"
#include "core/session_file.hpp"
#include "fuzz_support.hpp"

using namespace vlm;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFileBytes = size_t{1} << 20;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fuzz::fail("stat " + path.string());
  return st.st_mode & 0777;
}

void check_session_written_back(const std::string& email, const std::string& token) {
  fuzz::check(session_file::write(email, token).ok(), "a session is written back");
  const fs::path file = session_file::vlm_dir() / "session.json";
  const Result<std::string> text = read_file(file, 1);
  nlohmann::ordered_json expected;
  expected["email"] = email;
  expected["token"] = token;
  fuzz::check(text && *text == expected.dump(), "the file holds the two members, compact and in order");
  const Json again = session_file::read();
  fuzz::check(again == Json{{"email", email}, {"token", token}}, "the session written reads back equal");
  fuzz::check(mode_of(file) == 0600 && mode_of(session_file::vlm_dir()) == 0700, "the file is 0600 in a 0700 directory");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The shared application-data directory: the scratch directory.
  ::setenv("APPDATA", fuzz::scratch_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::error_code ignored;
  fs::remove_all(session_file::vlm_dir(), ignored);
  // Made as the program makes it: a write leaves a directory's mode alone.
  ::mkdir(session_file::vlm_dir().c_str(), 0700);
  if (!write_file_atomic(session_file::vlm_dir() / "session.json", std::string(input), 0600)) {
    fuzz::fail("write the file");
  }

  const Json value = session_file::read();
  if (value.is_null()) {
    const Result<Json> parsed = parse_json(input);
    fuzz::check(!parsed || parsed->is_null() || input.size() > kMaxFileBytes,
                "only text that is not accepted JSON, or is over 1 MiB, reads as nothing");
    return 0;
  }
  const Result<Json> again = parse_json(value.dump());
  fuzz::check(again && *again == value, "the value read, written again, reads back equal");

  if (value.is_object() && value.contains("email") && value.contains("token") && value["email"].is_string() &&
      value["token"].is_string()) {
    check_session_written_back(value["email"].get<std::string>(), value["token"].get<std::string>());
  }
  return 0;
}
