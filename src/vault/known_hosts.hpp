// The accepted server keys, "known_hosts.json": a bare JSON array of
// KnownHost records in the indented form, always read and written whole.
//
// Writers live on several threads (the known-host commands on the
// dispatcher's known-hosts queue, the import on its vault queue, the
// server-key check on a connection's thread) and may live in two processes
// (two windows, the window and the headless driver), so every
// load-change-save holds one process-wide lock and the file's lock
// (own_file.hpp) across it: `update_known_hosts` for one change,
// `KnownHostsChanges` for many. Never ask the user while holding them: ask
// first, then update. Reads and writes are bounded as own_file.hpp says
// (regular files only, 64 MiB): a change whose file would be larger is
// refused and nothing is written.
//
// In memory: the list last read from or written to the file is kept, known
// by the SHA-256 digest of the file's bytes. Every read still reads the file
// and parses it only when its bytes differ from those kept (a change by
// another process or an editor, also at the same size), so what is read is
// the same as without it; a group of changes starts from the kept list.
//
// A file that exists but cannot be used (unreadable, not UTF-8, not JSON, a
// record that lacks a key or has a wrong type) makes `load_known_hosts` fail
// with an Error naming the file and the fault, and every change fail before
// it runs: the file is left byte for byte as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "vault/records.hpp"

namespace vlm::vault {

// The list in file order; a missing file is the empty list.
Result<std::vector<KnownHost>> load_known_hosts(const std::filesystem::path& path);

// Replaces the file with `list` (0600, atomically), making its directory (and
// missing parents, 0700) first. A failure is the system's own text, no label
// (but for a directory that cannot be made, and a list too large to read
// back, which are named).
Status save_known_hosts(const std::filesystem::path& path, const std::vector<KnownHost>& list);

// Under the known-hosts locks: loads the list, calls `change` on it, and
// saves it only when `change` returns true. A failure to lock or load is
// returned before `change` runs.
Status update_known_hosts(const std::filesystem::path& path,
                          const std::function<bool(std::vector<KnownHost>&)>& change);

// Several updates done as one, for changes queued one behind another (a
// sync pull sends thousands): the locks are taken and the list loaded at the
// first change, the changes applied in order, each in time independent of
// the list's length, and `commit` writes the file once for all of them. The
// file then holds what one update per change would have left, and no caller
// hears of its change before `commit` has written it durably. A failure to
// lock or load answers that change and every later one; a failed write
// answers every change, and none is kept.
class KnownHostsChanges {
 public:
  explicit KnownHostsChanges(std::filesystem::path path);
  KnownHostsChanges(const KnownHostsChanges&) = delete;
  KnownHostsChanges& operator=(const KnownHostsChanges&) = delete;
  ~KnownHostsChanges();

  // Appends `item` unless an entry has its host, port and key type (then
  // nothing is to be written for it).
  Status add(KnownHost item);

  // Removes every entry of that host, port and key type; the file is to be
  // written even when none matched.
  Status forget(const std::string& host, uint16_t port, const std::string& key_type);

  // Any other change of the list (true: the file is to be written).
  Status change(const std::function<bool(std::vector<KnownHost>&)>& change);

  // Writes the file when a change asked for it. Call once, at the end.
  Status commit();

 private:
  struct Held;
  // Takes the locks and loads the list at the first change.
  Status hold();

  std::filesystem::path path_;
  std::unique_ptr<Held> held_;
  std::optional<Error> failure_;
  bool to_write_ = false;
};

}  // namespace vlm::vault
