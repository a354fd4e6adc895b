// The operation table, the user-gesture gate, the bridge's wire form, the
// event queue and protected storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/json_text.hpp"
#include "support/temp_home.hpp"
#include "window/bridge_protocol.hpp"
#include "window/event_queue.hpp"
#include "window/operations.hpp"
#include "window/page_listeners.hpp"
#include "window/protected_store.hpp"
#include "window/user_gesture.hpp"
#include "window/web_address.hpp"

namespace vlm::window {
namespace {

// Exercises the window bridge: the table of granted operations and the verdict each name gets, the
// one-shot user-gesture gate, the check on addresses sent to the system browser, the JSON wire
// form of page requests, replies and event batches, and the origin test for the app's own page.
// The event queue is driven through its wake callback, byte-bounded takes and per-channel
// watermarks, with acknowledgements coming from parsed output reports. A page-listener filter then
// decides which taken events reach the page. Protected storage is run against a reversible in-test
// codec and against damaged, oversized and non-regular files in a temporary directory.
TEST(Operations, TheGrantHoldsEachOfItsOperationsOnce) {
  std::set<std::string_view> names;
  std::map<std::string_view, int> per_area;
  for (const Operation& operation : operation_table()) {
    // insert().second is false for a name already seen, so a duplicate fails here with that name
    // printed.
    EXPECT_TRUE(names.insert(operation.name).second) << operation.name;
    ++per_area[operation.area];
  }
  // The expected area counts sum to 102 (8+4+3+5+22+8+1+12+4+27+5+1+2), matching the distinct
  // names, so no operation is left outside an area.
  EXPECT_EQ(names.size(), 102u);
  const std::map<std::string_view, int> expected = {
      {"Application information", 8}, {"Events", 4},  {"Native dialogs", 3},   {"Images", 5},
      {"Menus", 22},                  {"Paths", 8},   {"Resources", 1},        {"Tray", 12},
      {"Web view", 4},                {"Window, queries", 27}, {"Window, actions", 5},
      {"System browser", 1},          {"Clipboard", 2}};
  // Map equality compares both the keys and the counts, so an unexpected area or a missing one
  // fails as surely as a wrong count.
  EXPECT_EQ(per_area, expected);
}

TEST(Operations, VerdictsAndTexts) {
  struct Case {
    const char* name;
    Verdict verdict;
  };
  // The three groups map to the three verdicts. "Window.minimize" shows that names are matched
  // case-sensitively, and the empty name is simply not allowed.
  const Case cases[] = {
      // What the page uses works.
      {"event.listen", Verdict::Run},
      {"event.unlisten", Verdict::Run},
      {"dialog.message", Verdict::Run},
      {"dialog.open", Verdict::Run},
      {"dialog.save", Verdict::Run},
      {"window.minimize", Verdict::Run},
      {"window.toggle_maximize", Verdict::Run},
      {"window.close", Verdict::Run},
      {"window.start_dragging", Verdict::Run},
      {"window.toggle_maximize_from_drag", Verdict::Run},
      {"app.version", Verdict::Run},
      {"browser.open", Verdict::Run},
      {"clipboard.read_text", Verdict::Run},
      {"clipboard.read_primary_text", Verdict::Run},
      // Granted, but not made here.
      {"tray.new", Verdict::NotSupported},
      {"menu.popup", Verdict::NotSupported},
      {"image.from_path", Verdict::NotSupported},
      // Outside the grant.
      {"window.set_title", Verdict::NotAllowed},
      {"window.maximize", Verdict::NotAllowed},
      {"window.hide", Verdict::NotAllowed},
      {"window.set_size", Verdict::NotAllowed},
      {"webview.create", Verdict::NotAllowed},
      {"app.exit", Verdict::NotAllowed},
      {"fs.read_file", Verdict::NotAllowed},
      {"clipboard.write_text", Verdict::NotAllowed},
      {"Window.minimize", Verdict::NotAllowed},
      {"", Verdict::NotAllowed},
  };
  for (const Case& c : cases) EXPECT_EQ(check_operation(c.name), c.verdict) << c.name;
  // The refusal texts are compared whole, so any change to their wording must be made here as
  // well.
  EXPECT_EQ(not_allowed_text("window.hide"), "operation window.hide not allowed: the window's permissions do not include it");
  EXPECT_EQ(not_supported_text("tray.new"), "operation tray.new is not supported by this window");
}

TEST(UserGesture, OneInputLetsOneReadThroughWhileItIsFresh) {
  using namespace std::chrono_literals;
  // A default-constructed time point is the clock's epoch, so every time below is a fixed offset
  // and the test never reads the real clock.
  const UserGesture::Clock::time_point t0{};
  UserGesture gesture;
  EXPECT_FALSE(gesture.take(t0)) << "no input yet";
  gesture.noted(t0);
  // The boundary counts as fresh: a take exactly kLifetime after the input still succeeds.
  EXPECT_TRUE(gesture.take(t0 + UserGesture::kLifetime));
  EXPECT_FALSE(gesture.take(t0 + UserGesture::kLifetime)) << "the input was used";
  gesture.noted(t0);
  EXPECT_FALSE(gesture.take(t0 + UserGesture::kLifetime + 1ms)) << "too old";
  // The failed take at kLifetime + 1 ms used up the input, so this take fails even though its time
  // is well within the lifetime.
  EXPECT_FALSE(gesture.take(t0 + 1ms)) << "a late read disarms too";
  gesture.noted(t0 + 10s);
  gesture.noted(t0 + 20s);
  // The second noted() replaces the first, so the age is measured from 20 s. One second later the
  // input is still fresh.
  EXPECT_TRUE(gesture.take(t0 + 20s + 1s)) << "the newest input counts";
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHostReachTheBrowser) {
  struct Case {
    const char* text;
    const char* refusal;  // null: handed on unchanged
  };
  // The accepted cases include an upper-case scheme, userinfo, a bracketed IPv6 host and shell
  // metacharacters. The refused ones cover other schemes, option-like text, empty hosts (even with
  // userinfo or a port) and whitespace.
  const Case cases[] = {
      {"http://127.0.0.1:8080/docs?a=1#top", nullptr},
      {"https://example.org", nullptr},
      {"HTTPS://Example.org/x", nullptr},
      {"https://user@host/x", nullptr},
      {"https://[::1]:8443/", nullptr},
      {"https://host/a'b\"c;$(rm)`x`", nullptr},  // no shell ever sees it
      {"file:///etc/passwd", "only http and https addresses are opened"},
      {"javascript:alert(1)", "only http and https addresses are opened"},
      {"ftp://host/", "only http and https addresses are opened"},
      {"httpx://host/", "only http and https addresses are opened"},
      {"--help", "only http and https addresses are opened"},
      {"", "only http and https addresses are opened"},
      {"http://", "the address has no host"},
      {"https:///etc/passwd", "the address has no host"},
      {"http://user@/x", "the address has no host"},
      {"http://:80/", "the address has no host"},
      {"https://host/a b", "the address holds blanks or control characters"},
      {"https://host/\n--new-window", "the address holds blanks or control characters"},
  };
  for (const Case& c : cases) {
    Result<std::string> address = web_address(c.text);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(address) << c.text;
      // An accepted address comes back byte for byte, so the upper-case scheme and host are not
      // normalised.
      EXPECT_EQ(*address, c.text);
    } else {
      ASSERT_FALSE(address) << c.text;
      EXPECT_EQ(err(address.error()), c.refusal) << c.text;
    }
  }
}

TEST(BridgeProtocol, ParsesRequests) {
  auto command = parse_page_request(R"({"cmd":"ssh_write","args":{"chanId":"c","data":"DQ=="}})");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, PageRequest::Kind::Command);
  EXPECT_EQ(command->name, "ssh_write");
  // args is carried as a parsed Json value, not as text.
  EXPECT_EQ(command->args, Json({{"chanId", "c"}, {"data", "DQ=="}}));

  auto operation = parse_page_request(R"({"op":"window.close"})");
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->kind, PageRequest::Kind::Operation);
  // A request without "args" gets an empty object rather than null.
  EXPECT_EQ(operation->args, Json::object());

  // The refused inputs are: empty text, a non-object, an object with neither key, a non-string
  // cmd, both cmd and op at once, non-object args, and truncated JSON.
  for (const char* bad : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"a","op":"b"})", R"({"cmd":"a","args":[1]})",
                          "{\"cmd\":"}) {
    auto request = parse_page_request(bad);
    ASSERT_FALSE(request) << bad;
    EXPECT_TRUE(err(request.error()).starts_with("bad request: ")) << bad;
  }
}

// The page's requests are parsed within the same limits as every outside
// input: a value too deep to dump, a NUL byte, a message over the size limit.
TEST(BridgeProtocol, RefusesHostileRequests) {
  using namespace std::string_literals;
  // The NUL case uses the s literal so the bytes after the NUL stay in the string; a char pointer
  // would end at it. The third case's data field alone is kMaxRequestBytes long, so the whole
  // message is over the limit.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"cmd":"get_vault","args":{"a":)" + std::string(70000, '[') + std::string(70000, ']') + "}}",
       "bad request: not a JSON object"},
      {"{\"cmd\":\"get_vault\"}\0{\"cmd\":\"other\"}"s, "bad request: not a JSON object"},
      {R"({"cmd":"ssh_write","args":{"data":")" + std::string(kMaxRequestBytes, 'A') + "\"}}",
       "bad request: larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    const auto request = parse_page_request(c.text);
    // The texts run to megabytes, so only their first 40 bytes go into a failure message.
    ASSERT_FALSE(request) << c.text.substr(0, 40);
    EXPECT_EQ(err(request.error()), c.error);
  }
}

TEST(BridgeProtocol, EnvelopesAndEventScripts) {
  // The value text is inserted as it is, not re-encoded.
  EXPECT_EQ(ok_envelope(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(error_envelope("auth \"failed\""), R"({"ok":false,"error":"auth \"failed\""})");
  // An invalid UTF-8 byte in the error text is replaced by U+FFFD, encoded as EF BF BD, so the
  // envelope stays valid JSON.
  EXPECT_EQ(error_envelope("bad \xff byte"), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
  const PendingEvent events[] = {{"ssh:data", R"({"id":"c","data":"AA=="})"}, {"app:log", R"({"text":"x"})"}};
  // Each event becomes a [name, payload] pair, and its payload text is inserted raw.
  EXPECT_EQ(event_batch_json(events), R"([["ssh:data",{"id":"c","data":"AA=="}],["app:log",{"text":"x"}]])");
  EXPECT_EQ(event_batch_json({}), "[]");
}

TEST(BridgeProtocol, OnlyOurOwnOriginIsOurPage) {
  for (const char* uri : {"app://main/index.html", "app://main/", "app://main/assets/x.js"}) {
    EXPECT_TRUE(is_own_page(uri)) << uri;
  }
  // The refusals cover a different host, a host with "main" as a prefix, userinfo whose real host
  // is "evil", an explicit port, other schemes, and "app:" without slashes.
  for (const char* uri : {"app://other/index.html", "app://mainx/", "app://main@evil/", "app://main:8/",
                          "http://127.0.0.1/", "about:blank", "file:///etc/passwd", "app:main/"}) {
    EXPECT_FALSE(is_own_page(uri)) << uri;
  }
}

TEST(EventQueue, WakesOncePerBatchAndKeepsOrder) {
  EventQueue queue;
  std::atomic<int> wakes{0};
  // Events emitted before a wake callback exists are queued, not dropped.
  queue.emit("app:log", "1");  // before the window is there
  queue.set_wake([&] { ++wakes; });
  // Installing the wake while events are pending calls it at once, so the early event is not
  // stranded.
  EXPECT_EQ(wakes, 1);
  queue.emit("app:log", "2");
  // A wake that is already outstanding covers later emits until a take drains the queue.
  EXPECT_EQ(wakes, 1);
  auto batch = queue.take(1 << 20);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].payload_json, "1");
  EXPECT_EQ(batch[1].payload_json, "2");
  queue.emit("app:log", "3");
  // The queue was emptied by the take, so the next emit wakes again.
  EXPECT_EQ(wakes, 2);

  // A bounded take leaves the rest for the next one, without a new wake.
  queue.emit("app:log", std::string(100, 'x'));
  queue.emit("app:log", std::string(100, 'y'));
  // With a budget of 120, "3" (1 byte) plus the first 100-byte payload fit (101). Adding the
  // second 100-byte payload would reach 201, so it stays queued.
  EXPECT_EQ(queue.take(120).size(), 2u);  // "3" and the first large one
  EXPECT_EQ(wakes, 2);
  // A budget smaller than the first event still yields that event, so one large event can never
  // stall the queue.
  EXPECT_EQ(queue.take(1).size(), 1u);  // always at least one
  EXPECT_TRUE(queue.take(1).empty());
}

// A piece of terminal output as the producers emit it.
std::string output_payload(std::string_view id, std::string_view text) {
  // The JSON is built by concatenation with no escaping, so id and text must not contain quotes or
  // backslashes.
  return std::string(R"({"id":")") + std::string(id) + R"(","data":")" + std::string(text) + "\"}";
}

std::vector<PendingEvent> take_all(EventQueue& queue, size_t max_bytes) {
  std::vector<PendingEvent> all;
  // The loop repeats bounded takes until one comes back empty, so it collects everything currently
  // queued.
  for (auto batch = queue.take(max_bytes); !batch.empty(); batch = queue.take(max_bytes)) {
    std::move(batch.begin(), batch.end(), std::back_inserter(all));
  }
  return all;
}

TEST(EventQueue, AChannelIsHeldAtItsHighWatermarkUntilAcknowledgedDownToItsLowOne) {
  EventQueue queue;
  const OutputChannel flood{"ssh:data", "a"};
  // A channel is identified by event kind and id together, so flood's backlog must not hold this
  // one.
  const OutputChannel quiet{"pty:data", "a"};  // same id, other kind: another channel
  constexpr size_t kPiece = 32 * 1024;
  size_t sent = 0;
  while (queue.has_room(flood)) {
    queue.emit_output(flood, kPiece, output_payload("a", "x"));
    sent += kPiece;
  }
  // The emit loop stops exactly at the high watermark, which the test expects to be a whole number
  // of 32 KiB pieces.
  EXPECT_EQ(sent, EventQueue::kHighWatermark);
  EXPECT_EQ(queue.unacknowledged(flood), sent);
  EXPECT_TRUE(queue.has_room(quiet));
  // wait_for_room returns false once its timeout passes without room.
  EXPECT_FALSE(queue.wait_for_room(flood, std::chrono::milliseconds(10)));

  // Taking (the page being sent the output) is no acknowledgement.
  EXPECT_EQ(take_all(queue, 1 << 20).size(), sent / kPiece);
  // Only acknowledge() lowers the count, so the channel stays held after its output has left the
  // queue.
  EXPECT_FALSE(queue.has_room(flood));

  int resumed = 0;
  queue.when_room(flood, [&] { ++resumed; });
  queue.acknowledge(quiet, sent);              // another channel's count
  queue.acknowledge({"ssh:data", "b"}, sent);  // an unknown channel
  // This leaves kLowWatermark + 1 bytes outstanding, one above the low watermark, so the channel
  // is still held and the callback has not run.
  queue.acknowledge(flood, sent - EventQueue::kLowWatermark - 1);
  EXPECT_FALSE(queue.has_room(flood));
  EXPECT_EQ(resumed, 0);
  std::thread page([&] { queue.acknowledge(flood, 1); });
  // The other thread's one-byte acknowledgement brings the count down to exactly kLowWatermark.
  // That releases the waiter and runs the when_room callback once.
  EXPECT_TRUE(queue.wait_for_room(flood, std::chrono::seconds(10)));
  page.join();
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(queue.unacknowledged(flood), EventQueue::kLowWatermark);
  // With room, a caller resumes at once; more than is outstanding counts as all.
  queue.when_room(flood, [&] { ++resumed; });
  // A callback registered while there is room runs inside when_room, before it returns.
  EXPECT_EQ(resumed, 2);
  queue.acknowledge(flood, sent);
  // The acknowledgement exceeds the kLowWatermark bytes outstanding, and the count floors at zero
  // instead of wrapping.
  EXPECT_EQ(queue.unacknowledged(flood), 0u);
}

TEST(EventQueue, AClosedChannelOrANewPageLetsHeldOutputGo) {
  EventQueue queue;
  const OutputChannel a{"pty:data", "a"};
  const OutputChannel b{"ssh:data", "b"};
  // A single emit sized at the high watermark is enough to leave the channel without room.
  queue.emit_output(a, EventQueue::kHighWatermark, output_payload("a", "x"));
  queue.emit_output(b, EventQueue::kHighWatermark, output_payload("b", "x"));
  int resumed_a = 0;
  int resumed_b = 0;
  queue.when_room(a, [&] { ++resumed_a; });
  queue.when_room(b, [&] { ++resumed_b; });

  // A closing channel's producer is gone: nobody is resumed, and its state
  // goes with its last event.
  queue.emit_closing(a, "pty:closed", R"({"id":"a"})");
  // The three events are a's output, b's output, and a's closing event queued after a's output.
  const auto taken = take_all(queue, 1 << 20);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken.back().name, "pty:closed");
  // The closing event was taken, so channel a's count was discarded with it.
  EXPECT_EQ(queue.unacknowledged(a), 0u);
  // Acknowledging a channel that is gone does not run the callback that was registered before it
  // closed.
  queue.acknowledge(a, 1);
  EXPECT_EQ(resumed_a, 0);
  EXPECT_TRUE(queue.has_room(a));

  // A new document acknowledges nothing that was sent to the old one.
  queue.acknowledge_all();
  // acknowledge_all zeroes every count and runs the callbacks that were waiting, so b resumes
  // once.
  EXPECT_EQ(resumed_b, 1);
  EXPECT_TRUE(queue.has_room(b));
  EXPECT_EQ(queue.unacknowledged(b), 0u);
}

TEST(EventQueue, AnEchoOvertakesAnotherChannelsBacklog) {
  EventQueue queue;
  std::atomic<int> wakes{0};
  queue.set_wake([&] { ++wakes; });
  const OutputChannel flood{"ssh:data", "flood"};
  const OutputChannel echo{"pty:data", "echo"};
  const std::string piece(8 * 1024, 'f');
  // Each payload starts with its piece index, so the order can be checked afterwards.
  for (int i = 0; i < 20; ++i) queue.emit_output(flood, piece.size(), output_payload("flood", std::to_string(i) + piece));
  queue.emit_closing(flood, "ssh:closed", R"({"id":"flood"})");
  queue.emit("app:log", "late");
  queue.emit_output(echo, 1, output_payload("echo", "e"));
  // All of these emits happen before any take, so one wake covers them.
  EXPECT_EQ(wakes, 1);

  // Batches of about two pieces: the log line, then one piece per channel in turn.
  const auto first = queue.take(2 * piece.size());
  // The log line was emitted after all 20 flood pieces yet comes first. The one-byte echo, emitted
  // last, is third instead of waiting behind the whole flood.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].payload_json, "late");
  EXPECT_EQ(first[1].channel_id, "flood");
  EXPECT_EQ(first[2].payload_json, output_payload("echo", "e"));
  // output_bytes carries the count passed to emit_output (1), not the payload's length.
  EXPECT_EQ(first[2].output_bytes, 1u);
  EXPECT_EQ(first[2].name, "pty:data");

  // The flood's pieces follow in order, its closing event last.
  const auto rest = take_all(queue, 2 * piece.size());
  // The twenty events are the remaining 19 flood pieces plus the closing event.
  ASSERT_EQ(rest.size(), 20u);
  for (int i = 1; i < 20; ++i) {
    // rest[i - 1] holds piece i, because piece 0 went out in the first batch.
    EXPECT_EQ(rest[i - 1].payload_json, output_payload("flood", std::to_string(i) + piece)) << i;
  }
  EXPECT_EQ(rest.back().name, "ssh:closed");
  queue.emit("app:log", "again");
  // A take that drained the queue re-arms the wake.
  EXPECT_EQ(wakes, 2);
}

TEST(EventQueue, EventsOfEachThreadAndChannelArriveInOrder) {
  EventQueue queue;
  queue.set_wake([] {});
  std::vector<std::thread> threads;
  // Control events and three channels, emitted at once.
  for (int t = 0; t < 4; ++t) {
    // Thread 0 emits control events, and threads 1 to 3 each emit 1000 one-byte outputs on their
    // own channel followed by a closing event. The payload prefix before the colon names the
    // emitting thread.
    threads.emplace_back([&queue, t] {
      const std::string id = std::to_string(t);
      for (int i = 0; i < 1000; ++i) {
        std::string payload = id + ":" + std::to_string(i);
        if (t == 0) {
          queue.emit("app:log", std::move(payload));
        } else {
          queue.emit_output({"ssh:data", id}, 1, std::move(payload));
        }
      }
      if (t != 0) queue.emit_closing({"ssh:data", id}, "ssh:closed", id + ":end");
    });
  }
  for (auto& thread : threads) thread.join();
  std::map<std::string, int> next;
  size_t total = 0;
  // A small 4096 budget forces many batches, so ordering is checked across batch boundaries as
  // well as within them.
  for (const PendingEvent& event : take_all(queue, 4096)) {
    const auto colon = event.payload_json.find(':');
    const std::string thread = event.payload_json.substr(0, colon);
    const std::string rest = event.payload_json.substr(colon + 1);
    if (rest == "end") {
      // A closing event must come only after all 1000 of its channel's outputs.
      EXPECT_EQ(next[thread], 1000) << "closed before its output ended: " << thread;
    } else {
      EXPECT_EQ(std::stoi(rest), next[thread]++);
    }
    ++total;
  }
  // The total is 4 threads × 1000 events plus 3 closing events, 4003.
  EXPECT_EQ(total, 4003u);
}

TEST(BridgeProtocol, OutputReportsKeepOnlyPositiveWholeCounts) {
  // Only whole positive numbers under the ssh:data and pty:data kinds are kept. Zero, negatives,
  // fractions, strings, null, booleans, objects and the other event kinds are dropped.
  const auto counts = parse_output_consumed(*parse_json(R"({
    "ssh:data": {"a": 10, "b": 0, "c": -5, "d": 1.5, "e": "7", "f": null, "g": true, "h": {"n": 1},
                 "i": 18446744073709551615},
    "pty:data": {"a": 3},
    "sftp:data": {"x": 4},
    "ssh:closed": {"y": 2}
  })"));
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].data_event, "ssh:data");
  EXPECT_EQ(counts[0].id, "a");
  EXPECT_EQ(counts[0].bytes, 10u);
  EXPECT_EQ(counts[1].id, "i");
  // The largest unsigned 64-bit value is kept as SIZE_MAX.
  EXPECT_EQ(counts[1].bytes, SIZE_MAX);
  EXPECT_EQ(counts[2].data_event, "pty:data");
  EXPECT_EQ(counts[2].bytes, 3u);
  // Arguments that are not an object, or whose kind entries are not objects, give no counts at
  // all.
  for (const char* args : {"null", "[]", "7", R"({"ssh:data": [1, 2]})", R"({"pty:data": "a"})", "{}"}) {
    EXPECT_TRUE(parse_output_consumed(*parse_json(args)).empty()) << args;
  }
}

// Stands in for the vault's protection: reversible and never the plain text.
class MarkingCodec final : public SecretCodec {
 public:
  // The stored form is "sealed:<name>:" followed by each byte XORed with one constant. XORing
  // again in reveal restores it, and every byte differs from the plain text.
  Result<std::string> protect(std::string_view name, std::string_view plain) override {
    std::string out = "sealed:" + std::string(name) + ":";
    for (char c : plain) out += static_cast<char>(c ^ 0x5a);
    return out;
  }
  Result<std::string> reveal(std::string_view name, std::string_view stored) override {
    const std::string prefix = "sealed:" + std::string(name) + ":";
    // A value sealed under another name is refused, so values copied between keys fail to reveal.
    if (!stored.starts_with(prefix)) return Error("not sealed for " + std::string(name));
    std::string out;
    for (char c : stored.substr(prefix.size())) out += static_cast<char>(c ^ 0x5a);
    return out;
  }
};

std::vector<std::string> names_of(const std::vector<PendingEvent>& events) {
  std::vector<std::string> names;
  // Name and payload are joined with a space, so a failing comparison prints both readably.
  for (const PendingEvent& event : events) names.push_back(event.name + " " + event.payload_json);
  return names;
}

TEST(PageListeners, OnlyWhatThePageListensToGoesOutButLogLinesWaitForIt) {
  PageListeners page;
  const auto batch = [](std::initializer_list<std::pair<const char*, const char*>> events) {
    std::vector<PendingEvent> out;
    for (const auto& [name, payload] : events) out.push_back({name, payload});
    return out;
  };
  // With no subscriptions nothing goes out, but the two log lines are held rather than discarded.
  EXPECT_EQ(names_of(page.select(batch({{"ssh:data", "1"}, {"app:log", "a"}, {"app:log", "b"}}))),
            std::vector<std::string>{});
  page.listen("ssh:data");
  // Listening to another event does not release held log lines.
  EXPECT_FALSE(page.log_lines_ready());
  EXPECT_EQ(names_of(page.select(batch({{"ssh:data", "2"}, {"pty:data", "3"}}))),
            (std::vector<std::string>{"ssh:data 2"}));
  // Once the page listens to the log, the held lines go first, in order.
  page.listen("app:log");
  EXPECT_TRUE(page.log_lines_ready());
  // An empty batch still returns the held lines once the log is listened to.
  EXPECT_EQ(names_of(page.select({})), (std::vector<std::string>{"app:log a", "app:log b"}));
  EXPECT_EQ(names_of(page.select(batch({{"app:log", "c"}}))), (std::vector<std::string>{"app:log c"}));

  // A new document: no subscriptions; lines logged meanwhile wait for it.
  page.forget_subscriptions();
  // ssh:data 4 is dropped, while the log line d is held for the new document.
  EXPECT_EQ(names_of(page.select(batch({{"ssh:data", "4"}, {"app:log", "d"}}))), std::vector<std::string>{});
  page.listen("app:log");
  page.listen("app:log");
  // Listens are counted: two listens and one unlisten leave the page still listening.
  page.unlisten("app:log");
  EXPECT_EQ(names_of(page.select(batch({{"app:log", "e"}}))), (std::vector<std::string>{"app:log d", "app:log e"}));
  page.unlisten("app:log");
  EXPECT_FALSE(page.listens("app:log"));
  page.unlisten("app:log");  // one too many changes nothing
  // The extra unlisten did not drive the count below zero, so a single listen is enough again.
  page.listen("app:log");
  EXPECT_TRUE(page.listens("app:log"));
  page.unlisten("app:log");

  // Only the newest lines wait.
  std::vector<PendingEvent> many;
  for (size_t i = 0; i < PageListeners::kHeldLogLines + 5; ++i) many.push_back({"app:log", std::to_string(i)});
  EXPECT_TRUE(page.select(std::move(many)).empty());
  page.listen("app:log");
  const auto held = page.select({});
  ASSERT_EQ(held.size(), PageListeners::kHeldLogLines);
  EXPECT_EQ(held.front().payload_json, "5");
  EXPECT_EQ(held.back().payload_json, std::to_string(PageListeners::kHeldLogLines + 4));
}

TEST(ProtectedStore, KeepsValuesProtectedInAPrivateFile) {
  test::TempDir dir;
  MarkingCodec codec;
  const auto file = dir.path() / "app" / "protected-storage.json";
  ProtectedStore store(file, codec);
  // A missing key is a successful read with no value, not an error.
  EXPECT_EQ(store.get("vlmid.token").value(), std::nullopt);
  ASSERT_TRUE(store.set("vlmid.token", "tok-123"));
  EXPECT_EQ(store.get("vlmid.token").value(), "tok-123");
  EXPECT_EQ(test::file_mode(file), 0600);
  // The "app" directory did not exist beforehand. It is created by set with owner-only access.
  EXPECT_EQ(test::file_mode(file.parent_path()), 0700);
  // The token is checked to be absent from the file's raw text, not just from what get returns.
  EXPECT_EQ(test::read_text(file).find("tok-123"), std::string::npos);

  ProtectedStore again(file, codec);
  EXPECT_EQ(again.get("vlmid.token").value(), "tok-123");

  // A directory that is there, or that a link at its place leads to, keeps
  // its mode (a link to a shared 1777 directory made it 0700).
  namespace fs = std::filesystem;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  // 01777 is a sticky, world-writable directory.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory_symlink(shared, dir.path() / "linked");
  ProtectedStore linked(dir.path() / "linked" / "protected-storage.json", codec);
  ASSERT_TRUE(linked.set("vlmid.token", "tok-456"));
  // Writing through the link leaves the shared directory's mode as it was and gives only the file
  // 0600.
  EXPECT_EQ(test::file_mode(shared), 01777);
  EXPECT_EQ(test::file_mode(shared / "protected-storage.json"), 0600);
  EXPECT_EQ(linked.get("vlmid.token").value(), "tok-456");
  ASSERT_TRUE(again.remove("vlmid.token"));
  // Removing a key that was never set succeeds.
  ASSERT_TRUE(again.remove("never.set"));
  EXPECT_EQ(again.get("vlmid.token").value(), std::nullopt);
}

TEST(ProtectedStore, ADamagedFileIsReportedThenKeptAside) {
  test::TempDir dir;
  MarkingCodec codec;
  const auto file = dir.path() / "protected-storage.json";
  test::write_text(file, "{ not json");
  ProtectedStore store(file, codec);
  // The first read reports the damage as an error rather than treating the file as empty.
  EXPECT_FALSE(store.get("vlmid.token"));
  ASSERT_TRUE(store.set("vlmid.token", "fresh"));
  EXPECT_EQ(store.get("vlmid.token").value(), "fresh");
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("protected-storage.json.damaged-")) {
      ++kept;
      // The damaged bytes are moved aside unchanged, under the store's name plus ".damaged-".
      EXPECT_EQ(test::read_text(entry.path()), "{ not json");
    }
  }
  EXPECT_EQ(kept, 1);
}

// A file that is no regular file, or too large, is refused at once with its
// name and stays where it is; one too deep to be a store is damaged.
TEST(ProtectedStore, HostileFilesAreRefusedAtOnce) {
  // The same store is reused for every case. Each case creates the file and removes it afterwards.
  test::TempDir dir;
  MarkingCodec codec;
  const auto file = dir.path() / "protected-storage.json";
  ProtectedStore store(file, codec);
  const std::string unreadable = "read the protected storage file " + file.string() + ": ";
  const struct {
    std::string name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, unreadable + "not a regular file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       unreadable + "not a regular file"},
      {"over 1 MiB", [&] { test::write_text(file, "{}" + std::string(1 << 20, ' ')); }, unreadable + "larger than 1 MiB"},
      {"nesting 100,000 deep",
       [&] { test::write_text(file, "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"); },
       "the protected storage file " + file.string() + " is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto type = std::filesystem::symlink_status(file).type();
    const auto got = store.get("vlmid.token");
    ASSERT_FALSE(got);
    EXPECT_EQ(err(got.error()), c.error);
    // The type is captured before get and compared after, so a refused read neither removes nor
    // replaces what is at the path.
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
    std::filesystem::remove(file);
  }
}

// The files kept aside by a change, and what each holds.
std::multiset<std::string> kept_aside(const std::filesystem::path& file) {
  // A multiset keeps repeated contents, so two identical damaged files are both counted.
  std::multiset<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
      kept.insert(test::read_text(entry.path()));
    }
  }
  return kept;
}

// Files moved aside within one second each keep their own name. (The second
// took the first one's name, and the first was lost.)
TEST(ProtectedStore, EveryDamagedFileIsKeptAside) {
  test::TempDir dir;
  MarkingCodec codec;
  const auto file = dir.path() / "protected-storage.json";
  ProtectedStore store(file, codec);
  // Names taken for the seconds to come, as if moved aside just before.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::multiset<std::string> expected;
  for (auto second = now; second < now + 30; ++second) {
    test::write_text(file.string() + ".damaged-" + std::to_string(second), "earlier " + std::to_string(second));
    expected.insert("earlier " + std::to_string(second));
  }
  for (const char* damage : {"{ first damage", "{ second damage"}) {
    test::write_text(file, damage);
    // Each set finds a damaged file and must move it aside without overwriting one of the 30
    // earlier files.
    ASSERT_TRUE(store.set("vlmid.token", "fresh"));
    expected.insert(damage);
  }
  // The expected set holds 32 contents: the 30 earlier files plus both damages.
  EXPECT_EQ(kept_aside(file), expected);
  EXPECT_EQ(store.get("vlmid.token").value(), "fresh");
}

// A value that would make the file larger than its reader's 1 MiB is refused
// and nothing is written. (It was stored, after which every read and write
// failed, the account token's included.) A file grown that large before is
// kept aside by the next change, like a damaged one.
TEST(ProtectedStore, AValuePastTheFileCapIsRefused) {
  test::TempDir dir;
  MarkingCodec codec;
  const auto file = dir.path() / "protected-storage.json";
  ProtectedStore store(file, codec);
  ASSERT_TRUE(store.set("vlmid.token", "tok"));
  const std::string before = test::read_text(file);
  // The sealed value alone exceeds 1 MiB, before counting its key or the JSON around it.
  const Status large = store.set("big", std::string(1 << 20, 'a'));
  ASSERT_FALSE(large);
  EXPECT_EQ(err(large.error()), "cannot store big: the protected storage file " + file.string() +
                                    " would be larger than 1 MiB");
  // The refused set leaves the file byte for byte as it was.
  EXPECT_EQ(test::read_text(file), before);
  EXPECT_EQ(store.get("vlmid.token").value(), "tok");

  // This relies on the written file ending in "}\n". It inserts 1 MiB of spaces before the closing
  // brace, giving valid JSON over the size limit.
  const std::string grown = before.substr(0, before.size() - 2) + std::string(1 << 20, ' ') + "}\n";
  test::write_text(file, grown);
  // The set succeeds by moving the oversized file aside and writing a fresh one.
  ASSERT_TRUE(store.set("vlmid.token", "fresh"));
  EXPECT_EQ(store.get("vlmid.token").value(), "fresh");
  EXPECT_TRUE(kept_aside(file) == std::multiset<std::string>{grown}) << "the grown file is kept aside as it was";
}

TEST(ProtectedStore, KeysAreShortPlainNames) {
  for (const char* key : {"vlmid.token", "a", "A-b_c.9"}) EXPECT_TRUE(valid_storage_key(key)) << key;
  // Empty keys, path separators, "..", blanks and non-ASCII letters are refused. The accepted keys
  // use only ASCII letters, digits, '.', '-' and '_'.
  for (const char* key : {"", "../x", "a b", "é", "a/b"}) EXPECT_FALSE(valid_storage_key(key)) << key;
  // A key of 129 characters is past the length limit.
  EXPECT_FALSE(valid_storage_key(std::string(129, 'a')));
}

}  // namespace
}  // namespace vlm::window
