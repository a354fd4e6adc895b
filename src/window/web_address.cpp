#include "window/web_address.hpp"

#include <algorithm>
#include <cctype>

namespace vlm::window {
namespace {

// The prefix must be given in lowercase; only the text's characters are folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

}  // namespace

Result<std::string> web_address(std::string_view text) {
  size_t rest = 0;
  if (starts_with_ignoring_case(text, "http://")) {
    rest = 7;
  } else if (starts_with_ignoring_case(text, "https://")) {
    rest = 8;
  } else {
    return Error("only http and https addresses are opened");
  }
  // Blanks and control characters never belong in an address; a browser
  // would read them as the end of it or as something else.
  const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (!clean) return Error("the address holds blanks or control characters");
  const size_t host_end = text.find_first_of("/?#", rest);
  const std::string_view authority = text.substr(rest, host_end == std::string_view::npos ? std::string_view::npos : host_end - rest);
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return Error("the address has no host");
  return std::string(text);
}

}  // namespace vlm::window
