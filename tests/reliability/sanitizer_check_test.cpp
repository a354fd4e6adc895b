// The sanitizer builds catch what they are there for: a planted leak is
// reported at a front end's normal end (AddressSanitizer build), a planted
// race is reported (ThreadSanitizer build), and a clean run reports nothing.
#include <gtest/gtest.h>

#include "support/sshd_fixture.hpp"

namespace vlm {
namespace {

// Runs vlm-sanitizer-fault with `fault`; its status and both outputs.
test::ProgramResult run_fault(const std::string& fault) {
  return test::run_program({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", VLM_SANITIZER_FAULT_PATH, fault});
}

TEST(SanitizerCheck, ACleanEndReportsNothing) {
  const auto clean = run_fault("none");
  EXPECT_EQ(clean.status, 0) << clean.out;
}

TEST(SanitizerCheck, APlantedFaultIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  const auto leak = run_fault("leak");
  EXPECT_NE(leak.status, 0);
  EXPECT_NE(leak.out.find("LeakSanitizer: detected memory leaks"), std::string::npos) << leak.out;
#elif defined(__SANITIZE_THREAD__)
  const auto race = run_fault("race");
  EXPECT_NE(race.status, 0);
  EXPECT_NE(race.out.find("ThreadSanitizer: data race"), std::string::npos) << race.out;
#else
  GTEST_SKIP() << "not a sanitizer build";
#endif
}

}  // namespace
}  // namespace vlm
