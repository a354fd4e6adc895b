// Declaring commands: one line per command names it, its mode, its arguments
// (JSON key and C++ type, in decoding order) and its body.
//
//   command<Arg<"connId", std::string>, Arg<"path", std::string>>(
//       "sftp_list", Mode::Async, sftp_list_body)
//
// The body is called as body(CommandContext&, decoded values...) and returns
// a Reply. Decoding follows the listed order; the first failure answers
//   invalid args `{key}` for command `{name}`: {cause}
// and the body does not run. An absent key is "command {name} missing
// required key {key}", except for std::optional types, which read as empty.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/dispatcher.hpp"

namespace vlm {

template <size_t N>
struct FixedString {
  char text[N];
  constexpr FixedString(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedString Key, class T>
struct Arg {
  using Type = T;
  static constexpr std::string_view key() { return Key.view(); }
};

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_text(std::string_view command, std::string_view key);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decodes one argument into `slot`; on failure records the answer and returns false.
template <class A>
bool decode_into(std::string_view command, const Json& args, std::optional<typename A::Type>& slot,
                 std::optional<std::string>& failure) {
  using T = typename A::Type;
  const std::string_view key = A::key();
  const auto member = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || member == args.end()) {
    if constexpr (IsOptional<T>::value) {
      slot.emplace();
      return true;
    } else {
      failure = invalid_args_text(key, command, missing_key_text(command, key));
      return false;
    }
  }
  Result<T> value = decode_json<T>(*member);
  if (!value) {
    failure = invalid_args_text(key, command, err(value.error()));
    return false;
  }
  slot.emplace(std::move(value).value());
  return true;
}

// Decodes every argument into `decoded`, in order; the answer of the first
// that fails.
template <class... A>
std::optional<std::string> decode_all(std::string_view command, const Json& args,
                                      std::tuple<std::optional<typename A::Type>...>& decoded) {
  std::optional<std::string> failure;
  [&]<size_t... I>(std::index_sequence<I...>) {
    // && stops at the first argument that fails.
    static_cast<void>((decode_into<A>(command, args, std::get<I>(decoded), failure) && ...));
  }(std::index_sequence_for<A...>{});
  return failure;
}

}  // namespace detail

template <class... A, class Body>
CommandEntry command(std::string_view name, Mode mode, Body body, std::optional<OrderKey> order = std::nullopt) {
  using Decoded = std::tuple<std::optional<typename A::Type>...>;
  auto run = [name, body](CommandContext& context, const Json& args) -> Reply {
    Decoded decoded;
    if (auto failure = detail::decode_all<A...>(name, args, decoded)) return Reply::error(std::move(*failure));
    return std::apply([&](auto&... values) { return body(context, std::move(*values)...); }, decoded);
  };
  auto check_args = [name](const Json& args) {
    Decoded decoded;
    return detail::decode_all<A...>(name, args, decoded);
  };
  return CommandEntry{name, mode, order, std::move(run), std::move(check_args)};
}

// An asynchronous command whose requests join (dispatcher.hpp's Joint) in
// the `order` queue. Once its arguments decode, `body` is called as
// body(work, context, respond, decoded values...) and hands the request to
// `work`, which answers it; a request whose arguments fail answers at once.
// Run on its own (`run`), a request is a joint work of one.
template <class... A, class Body>
CommandEntry joining(std::string_view name, OrderKey order, const Joint& joint, Body body) {
  using Decoded = std::tuple<std::optional<typename A::Type>...>;
  auto join = [name, body](JointWork& work, CommandContext& context, const Json& args, Responder respond) {
    Decoded decoded;
    if (auto failure = detail::decode_all<A...>(name, args, decoded)) return respond(Reply::error(std::move(*failure)));
    std::apply([&](auto&... values) { body(work, context, std::move(respond), std::move(*values)...); }, decoded);
  };
  auto run = [&joint, join](CommandContext& context, const Json& args) {
    std::unique_ptr<JointWork> work = joint.start(context);
    Reply answer;
    join(*work, context, args, [&answer](Reply reply) { answer = std::move(reply); });
    work->finish();
    return answer;
  };
  auto check_args = [name](const Json& args) {
    Decoded decoded;
    return detail::decode_all<A...>(name, args, decoded);
  };
  CommandEntry entry{name, Mode::Async, order, std::move(run), std::move(check_args)};
  entry.joint = &joint;
  entry.join = std::move(join);
  return entry;
}

// An asynchronous command on `lane` (dispatcher.hpp): Lane::Local for local
// work, Lane::Connects for a connect, Lane::Releasing for a command that
// ends what other commands wait for, so that it never waits behind them.
inline CommandEntry on_lane(Lane lane, CommandEntry entry) {
  entry.lane = lane;
  return entry;
}

}  // namespace vlm
