/*
 * Helpers for fuzz targets. fail reports a broken check, naming the replayed input when one is
 * set, and aborts. scratch_dir builds its private directory once. split and take_u32 turn input
 * bytes into repeatable piece sizes and numbers.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vlm::fuzz {
namespace {

// A function-local static, so it exists on first use from any caller.
std::string& current() {
  static std::string path;
  return path;
}

}  // namespace

void fail(std::string_view what) {
  std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // Empty under libFuzzer, which sets no input name, so only the check is printed.
  if (!current().empty()) std::fprintf(stderr, "failed on %s\n", current().c_str());
  std::fflush(stderr);
  std::abort();
}

const std::filesystem::path& scratch_dir() {
  // The path is heap-allocated and never freed, so it stays valid when the atexit handler calls
  // scratch_dir again.
  static const std::filesystem::path* directory = [] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::string dir = (std::filesystem::temp_directory_path() / "vlm-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `dir` then holds the directory it made.
    if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
    auto* made = new std::filesystem::path(dir);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return *directory;
}

void set_current_input(std::string path) { current() = std::move(path); }

const std::string& current_input() { return current(); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> texts) {
  for (const std::string_view candidate : texts) {
    if (text == candidate) return true;
  }
  return false;
}

bool starts_with_one_of(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string_view> split(std::string_view bytes, uint32_t seed, size_t most) {
  std::vector<std::string_view> pieces;
  uint32_t state = seed | 1;  // xorshift32 never leaves zero
  while (!bytes.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // `most` must not be zero. With most 4 and state % 4 == 2, the piece has 3 bytes. The last
    // piece is clipped to what remains.
    const size_t size = std::min<size_t>(1 + state % most, bytes.size());
    pieces.push_back(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  return pieces;
}

uint32_t take_u32(std::string_view& bytes) {
  // Fewer than 4 bytes consumes the rest and yields 0.
  if (bytes.size() < 4) {
    bytes = {};
    return 0;
  }
  uint32_t value = 0;
  // Big-endian: bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  bytes.remove_prefix(4);
  return value;
}

}  // namespace vlm::fuzz
