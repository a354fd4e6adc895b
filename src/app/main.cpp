// vlm-ssh-client: the application state, the command dispatcher and the
// window. The program takes no command-line option (test builds accept
// --automation, see automation_operations.hpp).
#include <memory>
#include <string_view>

#include "common/process_end.hpp"
#include "core/app_state.hpp"
#include "app/token_codec.hpp"
#include "core/dispatcher.hpp"
#include "window/app_window.hpp"
#ifdef VLM_AUTOMATION
#include "app/automation_operations.hpp"
#endif

int main(int argc, char** argv) {
  bool automation = false;
#ifdef VLM_AUTOMATION
  for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
#else
  static_cast<void>(argc);
  static_cast<void>(argv);
#endif

  // State, events and dispatcher live until the process ends: asynchronous commands may
  // still run while the process ends.
  auto* state = vlm::make_app_state().release();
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
