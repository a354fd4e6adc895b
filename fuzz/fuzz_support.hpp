// What the fuzz targets share: checks that go beyond "no crash", and a way
// to split an input into pieces.
//
// A target is libFuzzer's entry point,
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
// run by libFuzzer in the fuzz build and by replay_main.cpp on the corpus
// files in the test build. A failed check prints what did not hold (and,
// in the replay, the input's file) and aborts: libFuzzer keeps the input as
// a crash, the replay's test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::fuzz {

[[noreturn]] void fail(std::string_view what);

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

// The file being replayed, named in failure reports.
void set_current_input(std::string path);
const std::string& current_input();

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` is one of `texts`.
bool one_of(std::string_view text, std::initializer_list<std::string_view> texts);
// `text` begins with one of `prefixes`.
bool starts_with_one_of(std::string_view text, std::initializer_list<std::string_view> prefixes);

// `bytes` cut into pieces of 1 to `most` bytes, the sizes drawn from `seed`:
// the same seed gives the same cut.
std::vector<std::string_view> split(std::string_view bytes, uint32_t seed, size_t most);

// Takes the first byte of `bytes` (not empty) and says whether it is odd:
// how a target that reads two formats picks one.
inline bool take_odd_byte(std::string_view& bytes) {
  const bool odd = (static_cast<uint8_t>(bytes.front()) & 1) != 0;
  bytes.remove_prefix(1);
  return odd;
}

// A private temporary directory, made on first use and removed at exit.
// Making it also cuts the desktop keyring off (no session bus), so a target
// never reads or writes the user's keyring.
const std::filesystem::path& scratch_dir();

// Takes a 32-bit number from the front of `bytes` (zero when too short).
uint32_t take_u32(std::string_view& bytes);

}  // namespace vlm::fuzz
