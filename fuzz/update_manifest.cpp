// The update server's answer and the version texts it carries. A manifest
// that reads is written compactly and reads back equal; a refusal carries its
// place. A version text that reads is written as its three numbers and reads
// back equal, and two versions are ordered by their numbers.
#include <string>

#include "fuzz_support.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"

using namespace vlm;
using namespace vlm::update;

namespace {

void check_manifest(std::string_view text) {
  const Result<Manifest> read = read_manifest(text);
  if (!read) {
    fuzz::check(err(read.error()).starts_with("line "), "a refusal carries its place: " + err(read.error()));
    return;
  }
  const std::string written = manifest_json(*read);
  const Result<Manifest> again = read_manifest(written);
  fuzz::check(again.ok(), "written again, it reads: " + written);
  fuzz::check(*again == *read, "written again, it reads back equal: " + written);
}

std::string version_text(const Version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

void check_versions(std::string_view text) {
  const size_t cut = text.find('\n');
  const std::string_view first = text.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  for (const std::string_view one : {first, second}) {
    if (const std::optional<Version> version = semver(one)) {
      fuzz::check(semver(version_text(*version)) == version, "a version written as its numbers reads back equal");
    }
  }
  fuzz::check(!is_newer(first, first), "a text is not newer than itself");
  // Texts that are no versions count as newer whenever they differ; two
  // versions are ordered by their numbers.
  const std::optional<Version> a = semver(first);
  const std::optional<Version> b = semver(second);
  if (a && b) fuzz::check(is_newer(first, second) == (*a < *b), "versions are ordered by their numbers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  if (bytes.empty()) return 0;
  if (fuzz::take_odd_byte(bytes)) {
    check_versions(bytes);
  } else {
    check_manifest(bytes);
  }
  return 0;
}
