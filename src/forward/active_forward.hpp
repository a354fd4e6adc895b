// A running forward as the interface sees it: the answer of forward_start
// and the items of forward_active. Written only, never read.
//
// JSON (compact, every key, in this order):
//   {"id", "ruleId", "connId", "kind", "bindAddr", "bindPort"}
// `kind` and `bindAddr` are the rule's, unchanged; `bindPort` is the port
// actually bound (the system's choice when the rule asked for 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_read.hpp"

namespace vlm::forward {

struct ActiveForward {
  std::string id;  // a fresh UUID v4 per start
  std::string ruleId;
  std::string connId;
  std::string kind;
  std::string bindAddr;
  uint16_t bindPort = 0;

  bool operator==(const ActiveForward&) const = default;
};

nlohmann::ordered_json to_json(const ActiveForward& forward);

// A rule's kind, compared byte for byte: "dynamic" is a SOCKS5 forward,
// anything else (also "Dynamic", "remote" or "") a local one.
bool is_socks(std::string_view kind);
// The label of the start line: "SOCKS5" or "local".
std::string_view kind_label(std::string_view kind);

}  // namespace vlm::forward
