// The dispatcher's decoding of a command's arguments, with no command body
// run: the arguments either all read, or the answer is
//   invalid args `{key}` for command `{name}`: {cause}
// for one of the command's keys. Arguments written again as JSON decode the
// same way.
//
// Input: the command's name, a newline, then the arguments' JSON text. A name
// the table does not hold picks a command by its bytes, so every input
// reaches a decoder.
#include <numeric>

#include "core/dispatcher.hpp"
#include "fuzz_support.hpp"

using namespace vlm;

namespace {

const CommandEntry& entry_named(std::string_view name) {
  const std::span<const CommandEntry> table = command_table();
  for (const CommandEntry& entry : table) {
    if (entry.name == name) return entry;
  }
  const size_t sum = std::accumulate(name.begin(), name.end(), size_t{0},
                                     [](size_t total, char c) { return total + static_cast<uint8_t>(c); });
  return table[sum % table.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const CommandEntry& entry = entry_named(input.substr(0, newline));
  const Json args = Json::parse(input.substr(newline + 1), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;

  const std::optional<std::string> failure = entry.check_args(args);
  if (failure) {
    const std::string prefix = "invalid args `";
    const std::string command = "` for command `" + std::string(entry.name) + "`: ";
    const size_t key_end = failure->find('`', prefix.size());
    fuzz::check(failure->starts_with(prefix) && key_end != std::string::npos &&
                    failure->compare(key_end, command.size(), command) == 0,
                "a failure names a key and the command: " + *failure);
  }
  const Json again = Json::parse(args.dump(), nullptr, false);
  fuzz::check(entry.check_args(again) == failure, "written again, the arguments decode the same way");
  return 0;
}
