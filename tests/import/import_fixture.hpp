// A private home with the real dispatcher, a directory for the export file
// and its neighbours, and keys made by OpenSSH's ssh-keygen.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/temp_home.hpp"
#include "vault/vault_fixture.hpp"

namespace vlm::test {

// The standard output of a shell command that must succeed.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen: " + command);
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// A new key pair without passphrase: `path` and `path`.pub. `type` as
// ssh-keygen's -t; `extra` more options (e.g. "-m PEM").
inline void make_key(const std::filesystem::path& path, const std::string& type, const std::string& extra = "") {
  std::filesystem::create_directories(path.parent_path());
  shell_output("ssh-keygen -q -t " + type + " " + extra + " -N '' -C test@import -f '" + path.string() + "'");
}

// ssh-keygen's own SHA-256 fingerprint of a public key file.
inline std::string ssh_keygen_fingerprint(const std::filesystem::path& public_key) {
  const std::string line = shell_output("ssh-keygen -l -E sha256 -f '" + public_key.string() + "'");
  const size_t start = line.find("SHA256:");
  return line.substr(start, line.find(' ', start) - start);
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, bytes);
}

struct ImportFixture : VaultFixture {
  TempDir exports;  // the export file's directory
  std::filesystem::path dir() const { return exports.path(); }

  Reply import(const std::string& path) { return call("import_brenvik", {{"path", path}}); }
  // Writes "export.json" (the text as given) and imports it.
  Reply import_text(const std::string& export_text) {
    write_bytes(dir() / "export.json", export_text);
    return import((dir() / "export.json").string());
  }

  // Both files, written before the import, with one record each.
  void write_both_files() {
    ASSERT_TRUE(call("save_host", {{"item", {{"id", "h0"}, {"hostname", "kept"}, {"password", "pw"}}}}).ok);
    const Reply added = call("knownhost_add", {{"item", {{"host", "kept"}, {"port", 22u}, {"keyType", "t"},
                                                         {"key", "t k"}, {"fingerprint", ""}}}});
    ASSERT_TRUE(added.ok) << added.text;
  }
  // The bytes of both files, to tell that nothing was written.
  std::pair<std::string, std::string> both_files() const {
    return {read_text(vault_path()), read_text(known_hosts_path())};
  }

  // get_vault, with every id the import made (a UUID v4) replaced by
  // "<list>:<label>" of its record, wherever it stands.
  nlohmann::json readable_vault() {
    nlohmann::json vault = value("get_vault");
    static const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::map<std::string, std::string> names;
    for (const char* list : {"hosts", "groups", "identities", "forwards"}) {
      for (const nlohmann::json& record : vault[list]) {
        const std::string id = record["id"];
        if (std::regex_match(id, uuid_v4)) {
          EXPECT_TRUE(names.emplace(id, std::string(list) + ":" + record["label"].get<std::string>()).second)
              << "id made twice: " << id;
        }
      }
    }
    for (const char* list : {"hosts", "groups", "identities", "forwards"}) {
      for (nlohmann::json& record : vault[list]) {
        for (const char* key : {"id", "group", "identityId", "hostId", "parent"}) {
          if (!record.contains(key) || !record[key].is_string()) continue;
          if (auto name = names.find(record[key]); name != names.end()) record[key] = name->second;
        }
      }
    }
    return vault;
  }
};

// Expects every member of `expected` in `actual` with an equal value (arrays:
// equal length, each element compared so). In expected strings "{dir}" stands
// for the export's directory and "@file:NAME" for the text of that file in it.
inline void expect_subset(const nlohmann::json& expected, const nlohmann::json& actual,
                          const std::filesystem::path& dir, const std::string& where = "") {
  if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << where << ": " << actual.dump();
    for (const auto& [key, value] : expected.items()) {
      ASSERT_TRUE(actual.contains(key)) << where << ": no " << key;
      expect_subset(value, actual[key], dir, where + "." + key);
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array() && actual.size() == expected.size()) << where << ": " << actual.dump();
    for (size_t i = 0; i < expected.size(); ++i) expect_subset(expected[i], actual[i], dir, where + "[" + std::to_string(i) + "]");
  } else if (expected.is_string() && expected.get<std::string>().starts_with("@file:")) {
    EXPECT_EQ(actual, read_text(dir / expected.get<std::string>().substr(6))) << where;
  } else if (expected.is_string()) {
    std::string text = expected;
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
    EXPECT_EQ(actual, text) << where;
  } else {
    EXPECT_EQ(actual, expected) << where;
  }
}

}  // namespace vlm::test
