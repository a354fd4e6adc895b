/*
 * Walks the chain outermost first and adds the separator only between parts, so the text never
 * starts or ends with ": ".
 */
#include "common/error.hpp"

namespace vlm {

std::string err(const Error& error) {
  std::string text;
  bool first = true;
  for (const std::string& part : error.chain()) {
    if (!first) text += ": ";
    text += part;
    first = false;
  }
  return text;
}

}  // namespace vlm
