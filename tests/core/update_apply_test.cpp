// update_apply installs on a thread of its own and reports a failure with
// "update:failed", on which the page lets the user try again at once.
#include <gtest/gtest.h>

#include <atomic>

#include "core/command_groups.hpp"
#include "core/dispatcher.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;

// The retry is asked for on the failing installation's own thread, inside
// the event, so it comes before anything that thread does after telling.
TEST(UpdateApply, ATryAgainOnTheFailureStartsANewInstallation) {
  test::TempHome home;
  AppState state{home.app_config_dir()};
  test::RecordingEmitter events;
  const std::vector<CommandEntry> table = update_commands();
  Dispatcher dispatcher{state, events, table};
  // Plain http is refused before any traffic.
  const json args = {{"man", {{"version", "9.9.9"}, {"url", "http://127.0.0.1:9/x"}, {"sig", ""}}}};
  auto apply = [&] {
    dispatcher.dispatch("update_apply", args, [](const Reply& reply) { EXPECT_TRUE(reply.ok) << reply.text; });
  };
  std::atomic<int> failures{0};
  events.on_event = [&](const test::RecordedEvent& event) {
    if (event.name == "update:failed" && ++failures == 1) apply();
  };

  apply();
  const auto first = events.await("update:failed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, (json{{"text", "curl exit code: 1"}}));
  EXPECT_TRUE(events.await("update:failed")) << "the second update_apply started nothing";
}

}  // namespace
}  // namespace vlm
