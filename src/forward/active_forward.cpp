/*
 * Writes a running forward as ordered JSON with its keys in a fixed order, and labels a kind
 * "SOCKS5" only when it is exactly "dynamic".
 */
#include "forward/active_forward.hpp"

namespace vlm::forward {

nlohmann::ordered_json to_json(const ActiveForward& forward) {
  nlohmann::ordered_json json;
  json["id"] = forward.id;
  json["ruleId"] = forward.ruleId;
  json["connId"] = forward.connId;
  json["kind"] = forward.kind;
  json["bindAddr"] = forward.bindAddr;
  json["bindPort"] = forward.bindPort;
  return json;
}

bool is_socks(std::string_view kind) { return kind == "dynamic"; }

std::string_view kind_label(std::string_view kind) { return is_socks(kind) ? "SOCKS5" : "local"; }

}  // namespace vlm::forward
