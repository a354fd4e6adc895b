/*
 * Prints one FIGURE line to stdout, flushed at once, and appends the same line to VLM_FIGURES_FILE
 * when that variable is set and non-empty.
 */
#include "support/figures.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vlm::test {

void report_figures(const std::string& area, const std::string& name, const std::string& values) {
  const std::string line = "FIGURE " + area + " " + name + " " + values + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  if (const char* file = std::getenv("VLM_FIGURES_FILE"); file != nullptr && *file != '\0') {
    std::ofstream(file, std::ios::app) << line;
  }
}

}  // namespace vlm::test
