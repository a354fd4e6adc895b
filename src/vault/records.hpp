// The vault's records: plain values, copied freely, with no checks of their
// own. Field order is the order of their JSON keys (records_json.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm::vault {

using OptText = std::optional<std::string>;

// A saved SSH server.
struct Host {
  std::string id;
  std::string label;
  std::string hostname;
  uint16_t port = 22;
  std::string username;
  OptText group;  // id of a Group
  std::vector<std::string> tags;
  OptText color;
  std::string authKind = "password";  // "password" or "identity"
  OptText password;                   // secret
  OptText identityId;                 // id of an Identity
  OptText startupCommand;
  bool keepalive = true;

  bool operator==(const Host&) const = default;
};

// A named folder of hosts.
struct Group {
  std::string id;
  std::string label;
  OptText parent;  // id of the enclosing Group

  bool operator==(const Group&) const = default;
};

// Reusable sign-in credentials.
struct Identity {
  std::string id;
  std::string label;
  OptText username;
  OptText password;    // secret
  OptText privateKey;  // secret: OpenSSH private key text
  OptText publicKey;   // OpenSSH public key line
  OptText passphrase;  // secret

  bool operator==(const Identity&) const = default;
};

// A named command text.
struct Snippet {
  std::string id;
  std::string label;
  std::string command;

  bool operator==(const Snippet&) const = default;
};

// A saved port forward over the connection of one host.
struct ForwardRule {
  std::string id;
  std::string label;
  std::string hostId;
  std::string kind = "local";  // "dynamic" is SOCKS5; anything else a local forward
  std::string bindAddr = "127.0.0.1";
  uint16_t bindPort = 0;
  OptText targetHost;
  std::optional<uint16_t> targetPort;
  bool autoStart = false;

  bool operator==(const ForwardRule&) const = default;
};

// The whole store, always read and written whole.
struct Vault {
  std::vector<Host> hosts;
  std::vector<Group> groups;
  std::vector<Identity> identities;
  std::vector<Snippet> snippets;
  std::vector<ForwardRule> forwards;

  bool operator==(const Vault&) const = default;
};

// An accepted server key. Every key is required when read.
struct KnownHost {
  std::string host;
  uint16_t port = 0;
  std::string keyType;
  std::string key;          // "<type> <base64 blob>", no comment
  std::string fingerprint;  // "SHA256:<base64 digest without padding>"

  bool operator==(const KnownHost&) const = default;
};

}  // namespace vlm::vault
