/*
 * Reads the server's public key, then decides whether to trust it from the known-hosts store. A
 * key already stored for the same host and port passes silently. Otherwise an "ssh:hostkey" event
 * asks the user, and the connect thread blocks on the pending question until an answer, a cancel,
 * or the earlier of two deadlines. An accepted key replaces any stored entry for that host and
 * port.
 */
#include "ssh/trust.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/emitter.hpp"
#include "ssh/events.hpp"
#include "vault/fingerprint.hpp"
#include "vault/known_hosts.hpp"

namespace vlm::ssh {

// The fingerprint is taken from the decoded key blob; if export or decoding fails it stays empty
// and the call fails.
Result<ServerKey> server_key_of(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return Error(ssh_get_error(session));
  ServerKey result;
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  result.type = type != nullptr ? type : "unknown";
  char* blob = nullptr;
  const bool exported = ssh_pki_export_pubkey_base64(key, &blob) == SSH_OK;
  ssh_key_free(key);
  if (exported) {
    result.text = result.type + " " + blob;
    if (auto wire = base64_decode(blob); wire) result.fingerprint = vault::sha256_fingerprint(*wire);
  }
  ssh_string_free_char(blob);
  if (result.fingerprint.empty()) return Error("cannot read the server's key");
  return result;
}

namespace {

bool same_host(const vault::KnownHost& entry, const TrustQuestion& question) {
  return entry.host == question.hostname && entry.port == question.port;
}

// Invalid UTF-8 in the text fields is replaced in the dump instead of throwing.
void emit_question(const TrustQuestion& question, const ServerKey& key, bool changed) {
  nlohmann::ordered_json payload;
  payload["connId"] = question.conn_id;
  payload["host"] = question.hostname;
  payload["port"] = question.port;
  payload["keyType"] = key.type;
  payload["fingerprint"] = key.fingerprint;
  payload["changed"] = changed;
  question.events.emit("ssh:hostkey", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

TrustDecision check_server_key(const TrustQuestion& question, const ServerKey& key) {
  // A file that cannot be read counts as empty; the log says why, and the
  // store will not save over it.
  std::vector<vault::KnownHost> known;
  if (auto loaded = question.store.load(); loaded) {
    known = std::move(loaded).value();
  } else {
    app_log(question.events, err(loaded.error()), "error");
  }
  const auto stored = std::find_if(known.begin(), known.end(), [&](const auto& entry) { return same_host(entry, question); });
  // The whole "type base64" text must match; a stored entry for the host with another key counts
  // as changed.
  if (stored != known.end() && stored->key == key.text) return TrustDecision::Accepted;
  const bool changed = stored != known.end();

  auto answer = question.pending.open(question.conn_id);
  // A disconnect raises the latch before it closes the question: one that
  // came before the question opened is seen here, any later one closes it.
  if (question.cancel.raised()) {
    question.pending.close(question.conn_id);
    return TrustDecision::Rejected;
  }
  emit_question(question, key, changed);
  const auto answer_deadline = std::chrono::steady_clock::now() + question.answer_limit;
  // Picks the outcome of a wait that runs out. Example: answer limit 120 s, connect deadline 30 s
  // away: the wait ends after 30 s and yields TimedOut; the other way round it yields Rejected.
  const bool connect_first = question.connect_deadline < answer_deadline;
  const auto status = answer.wait_until(std::min(answer_deadline, question.connect_deadline));
  // Closed before reading so no stale question stays open for a later answer.
  question.pending.close(question.conn_id);
  if (status != std::future_status::ready) return connect_first ? TrustDecision::TimedOut : TrustDecision::Rejected;
  bool accepted = false;
  try {
    accepted = answer.get();
  } catch (const std::future_error&) {
    accepted = false;  // the question was replaced
  }
  if (!accepted) return TrustDecision::Rejected;

  const vault::KnownHost entry{question.hostname, question.port, key.type, key.text, key.fingerprint};
  // A failed write does not stop the connection (the next one asks again);
  // the log says why.
  const Status saved = question.store.update([&](std::vector<vault::KnownHost>& hosts) {
    std::erase_if(hosts, [&](const auto& host) { return same_host(host, question); });
    hosts.push_back(entry);
    return true;
  });
  if (!saved) app_log(question.events, err(saved.error()), "error");
  return TrustDecision::Accepted;
}

KnownHostsStore known_hosts_file(const std::filesystem::path& path) {
  KnownHostsStore store;
  store.load = [path] { return vault::load_known_hosts(path); };
  store.update = [path](const std::function<bool(std::vector<vault::KnownHost>&)>& change) {
    return vault::update_known_hosts(path, change);
  };
  return store;
}

// An answer with no question open is ignored.
void confirm_hostkey(SshState& state, const std::string& conn_id, bool accept) {
  state.pending_hostkeys->answer(conn_id, accept);
}

}  // namespace vlm::ssh
