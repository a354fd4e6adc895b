// The vault file "vault.json": the whole Vault, always read and written whole.
//
// Layout: the indented form of records_json.hpp; the file 0600, replaced
// atomically (write_file_atomic), so a reader sees the old or the new vault,
// never a part. Directories it makes are 0700; an existing one keeps its mode
// (it may be the working directory when no configuration directory exists).
//
// Secrets at rest: each secret field that holds a value is written in its
// protected form (secret_box.hpp) under the per-user key, which lives in the
// desktop keyring or in a key file (key_store.hpp), made on the first save
// that has a secret to protect. Plain values in an older file are read as
// they are and protected at the next save.
//
// A file that exists but cannot be used (unreadable, not UTF-8, not JSON, not
// a vault, or holding a protected value that its key cannot reveal because
// the key file is missing, damaged or another one, or the keyring that holds
// the key does not answer or stays locked) makes `load` fail with an Error
// naming the file and the fault; the file is left byte for byte as it is.
// Every change is load, change, save, so nothing is saved over such a file:
// the user repairs it, restores the key file or unlocks the keyring, or
// moves it away.
//
// Threads: `load` may run on any thread but the GTK main thread (finding the
// key may wait for the keyring's prompt); it sees a whole file. The
// load-change-save sequences run one at a time (the record commands and the
// import share one queue of the dispatcher), so no lock is taken here.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "vault/records.hpp"

namespace vlm::vault {

// The vault in the file; a missing file is the empty vault (no file is made).
Result<Vault> load(const std::filesystem::path& vault_path);

// Replaces the file with `vault`, making its directory (and missing parents)
// first. Callers hold the vault from a successful `load` of the same path.
// A failed file operation is answered with the system's own text, no label.
Status save(const std::filesystem::path& vault_path, const Vault& vault);

}  // namespace vlm::vault
