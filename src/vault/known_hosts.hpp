// The accepted server keys, "known_hosts.json": a bare JSON array of
// KnownHost records in the indented form, always read and written whole.
//
// Nothing is kept in memory: every change is a load of the whole list, a
// change and a save. Writers live on several threads (the commands on the
// main thread, the import on the dispatcher's vault queue, the server-key
// check on a connection's worker) and may live in two processes (two windows,
// the window and the headless driver), so
// every load-change-save goes through `update_known_hosts`, which holds one
// process-wide lock and the file's lock (own_file.hpp) across it. Never ask
// the user while holding them: ask first, then update. Reads and writes are
// bounded as own_file.hpp says (regular files only, 64 MiB): a change whose
// file would be larger is refused and nothing is written.
//
// A file that exists but cannot be used (unreadable, not UTF-8, not JSON, a
// record that lacks a key or has a wrong type) makes `load_known_hosts` fail
// with an Error naming the file and the fault, and `update_known_hosts` fail
// before the change runs: the file is left byte for byte as it is.
#pragma once

#include <filesystem>
#include <functional>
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

}  // namespace vlm::vault
