// An Emitter that drops every event, for tests and benchmarks that look only
// at command answers.
#pragma once

#include "common/emitter.hpp"

namespace vlm::test {

struct NoEvents final : Emitter {
  void emit(std::string_view, std::string) override {}
};

}  // namespace vlm::test
