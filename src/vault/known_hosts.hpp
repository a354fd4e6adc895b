// The accepted server keys, "known_hosts.json": a bare JSON array of
// KnownHost records in the indented form, always read and written whole.
//
// Nothing is kept in memory: every change is a load of the whole list, a
// change and a save. Writers live on several threads (the commands on the
// main thread, the import on the dispatcher's vault queue, the server-key
// check on a connection's worker), so
// every load-change-save goes through `update_known_hosts`, which holds one
// process-wide lock across it. Never ask the user while holding it: ask
// first, then update.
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
// missing parents, 0700) first. A failure is the system's own text, no label.
Status save_known_hosts(const std::filesystem::path& path, const std::vector<KnownHost>& list);

// Under the process-wide known-hosts lock: loads the list, calls `change` on
// it, and saves it only when `change` returns true. A load failure is
// returned before `change` runs.
Status update_known_hosts(const std::filesystem::path& path,
                          const std::function<bool(std::vector<KnownHost>&)>& change);

}  // namespace vlm::vault
