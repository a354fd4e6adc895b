// Hostile and damaged export files, imported by a real vlm-headless process:
// each is refused with the import's usual error, the vault and the known
// hosts keep every byte, and the same process answers the next request.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;

TEST(HostileExports, AreRefusedAndChangeNothing) {
  TempHome home;
  HeadlessClient host;
  ASSERT_TRUE(host.call("save_host", {{"item", {{"id", "h0"}, {"hostname", "kept"}}}}).ok);
  ASSERT_TRUE(host.call("knownhost_add", {{"item", {{"host", "kept"}, {"port", 22}, {"keyType", "t"}, {"key", "t k"},
                                                    {"fingerprint", ""}}}}).ok);
  const fs::path vault = home.app_config_dir() / "vault.json";
  const fs::path known_hosts = home.app_config_dir() / "known_hosts.json";
  const std::string vault_before = read_text(vault);
  const std::string known_before = read_text(known_hosts);

  // An object of many keys whose last key repeats an earlier one.
  std::string wide = R"({"hosts":[],"extra":{)";
  for (int i = 0; i < 20000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("k777":0}})";
  const struct {
    std::string name;
    std::string text;
    std::string cause;
  } cases[] = {
      // Tens of megabytes of "[" took gigabytes before the parse failed.
      {"nesting 100,000 deep", R"({"hosts":)" + std::string(100000, '['),
       "line 1 column 521: nesting deeper than 512 levels"},
      {"bytes after a NUL", R"({"hosts":[]})" + "\0{\"hosts\":[{\"address\":\"x\"}]}"s,
       "line 1 column 13: unexpected NUL byte"},
      {"a large object with a repeated key", wide,
       "line 1 column " + std::to_string(wide.size() - 4) + ": duplicate field `k777`"},
  };
  const fs::path path = home.root() / "export.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    const Answer answer = host.call("import_brenvik", {{"path", path.string()}}, std::chrono::seconds(20));
    EXPECT_EQ(answer.error, "parse export.json: " + c.cause);
    EXPECT_EQ(read_text(vault), vault_before);
    EXPECT_EQ(read_text(known_hosts), known_before);
    EXPECT_EQ(host.call("get_vault").value["hosts"].size(), 1u);
  }
}

}  // namespace
}  // namespace vlm::test
