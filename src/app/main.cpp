// vlm-ssh-client: the application state, the command dispatcher and the
// window. The program takes no command-line option (test builds accept
// --automation, see automation_operations.hpp, and with it
// --hardware-acceleration=on|off for the benchmarks).
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "app/token_codec.hpp"
#include "common/process_end.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/end_sessions.hpp"
#include "core/program_end.hpp"
#include "platform/descriptor_limit.hpp"
#include "window/app_window.hpp"
#ifdef VLM_AUTOMATION
#include "app/automation_operations.hpp"
#endif

int main(int argc, char** argv) {
  bool automation = false;
  std::optional<bool> hardware_acceleration;
#ifdef VLM_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    automation = automation || arg == "--automation";
    // The benchmarks compare the web view with and without compositing.
    if (arg == "--hardware-acceleration=on") hardware_acceleration = true;
    if (arg == "--hardware-acceleration=off") hardware_acceleration = false;
  }
#else
  static_cast<void>(argc);
  static_cast<void>(argv);
#endif

  vlm::platform::raise_descriptor_limit();
  // State, events and dispatcher live until the process ends: asynchronous
  // commands may still run while it ends.
  auto* state = vlm::make_app_state().release();
#ifdef VLM_AUTOMATION
  // Driven test builds take the update server, its key, a CA file and a
  // transfer limit from the environment (update/settings.hpp).
  if (automation) {
    if (auto read = vlm::update::read_environment(state->updater.settings); !read) {
      std::fprintf(stderr, "vlm-ssh-client: %s\n", vlm::err(read.error()).c_str());
      return 2;
    }
  }
#endif
  // An installed update ends the program between two turns of the main loop.
  state->end_program = [] { vlm::window::run_on_main_thread(vlm::end_program_now); };
  auto* events = new vlm::window::EventQueue();
  auto* dispatcher = new vlm::Dispatcher(*state, *events);

  // The page's account token, protected with the vault's key.
  auto* token_codec = new vlm::app::TokenCodec(state->vault_path);
  auto* storage = new vlm::window::ProtectedStore(state->vault_path.parent_path() / "protected_storage.json", *token_codec);

  vlm::window::WindowOptions options;
  options.files = vlm::window::interface_files();
  options.icons = vlm::window::window_icons();
  options.storage = storage;
  options.automation = automation;
  if (automation) options.hardware_acceleration = hardware_acceleration;
  // What the page opened is out of reach once it is loaded again.
  options.page_loaded_again = [state, events] { vlm::end_all_sessions(*state, *events, "the page was loaded again"); };
#ifdef VLM_AUTOMATION
  if (automation) options.extra_operations = vlm::app::automation_operations(*events);
#endif

  const auto commands = [dispatcher](std::string name, vlm::Json args, vlm::window::Reply reply) {
    dispatcher->dispatch(name, std::move(args),
                         [reply = std::move(reply)](vlm::Reply answer) { reply(answer.ok, std::move(answer.text)); });
  };
  const int status = vlm::window::run_app_window(commands, *events, options);

  // Closing the window ends the program at once: open connections and local
  // terminals end with the process, and nothing is written on the way out.
  vlm::end_process(status);
}
