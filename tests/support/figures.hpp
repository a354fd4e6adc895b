// Figures measured by the reliability tests (kills, leaks, memory, echo
// times), printed as one line each:
//   FIGURE <area> <name> key=value key=value ...
// and appended to the file that VLM_FIGURES_FILE names, where scripts/test
// gathers every stage's figures into its closing table.
#pragma once

#include <string>

namespace vlm::test {

void report_figures(const std::string& area, const std::string& name, const std::string& values);

}  // namespace vlm::test
