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
// Reads are bounded as own_file.hpp says (regular files only, 64 MiB), and
// so are writes: a save whose file would be larger is refused, and the file
// stays as it was.
//
// In memory: the vault last read from or written to the file is kept
// (vault_memory.hpp) with the protected forms of its secrets. Every read
// still reads the file, and takes the kept vault only when the bytes are the
// same and the keys that revealed its secrets are still found; a save writes
// a secret whose value did not change in the form it had, and protects only
// new or changed values afresh. What is read and written is the same as
// without it, and keeping is never why a save fails: a vault that finds no
// memory to be kept in is read from the file next time.
//
// Threads and processes: `load` may run on any thread but the GTK main thread
// (finding the key may wait for the keyring's prompt); it sees a whole file.
// Within a process the load-change-save sequences run one at a time (the
// record commands and the import share one queue of the dispatcher); across
// processes (another window, the headless driver) every one holds the vault
// file's lock (own_file.hpp): `update` takes it, and the import takes it with
// `lock` around its own sequence, so no acknowledged save is lost.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/file_lock.hpp"
#include "vault/records.hpp"

namespace vlm::vault {

// The vault in the file; a missing file is the empty vault (no file is made).
Result<Vault> load(const std::filesystem::path& vault_path);

// get_vault's answer: the vault in the file in the compact form, secrets
// plain (vault_body).
Result<std::string> load_body(const std::filesystem::path& vault_path);

// Replaces the file with `vault`, making its directory (and missing parents)
// first. Callers hold the vault from a successful `load` of the same path.
// A failed file operation is answered with the system's own text, no label
// (but for a directory that cannot be made, which is named, and for a vault
// larger than a read would take: own_file.hpp).
Status save(const std::filesystem::path& vault_path, const Vault& vault);

// The vault file's lock, for a load-change-save; makes the directory first.
Result<FileLock> lock(const std::filesystem::path& vault_path);

// Under the vault file's lock: loads the vault, calls `change` on it, and
// saves it when `change` returns true. A failure to lock or load is returned
// before `change` runs.
Status update(const std::filesystem::path& vault_path, const std::function<bool(Vault&)>& change);

// Several updates done as one, for changes queued one behind another: the
// lock is taken and the vault loaded at the first change, the changes are
// applied in order, and `commit` writes the file once for all of them. The
// file then holds what one update per change would have left, and no caller
// hears of its change before `commit` has written it durably. A failure to
// lock or load answers that change and every later one; a failed write
// answers every change, and none is kept.
class ChangeGroup {
 public:
  explicit ChangeGroup(std::filesystem::path vault_path);
  ChangeGroup(const ChangeGroup&) = delete;
  ChangeGroup& operator=(const ChangeGroup&) = delete;
  ~ChangeGroup();

  // Applies `change` (true: the file is to be written).
  Status change(const std::function<bool(Vault&)>& change);

  // Writes the file when a change asked for it. Call once, at the end.
  Status commit();

 private:
  struct Held;
  std::filesystem::path path_;
  std::unique_ptr<Held> held_;
  std::optional<Error> failure_;
  bool to_write_ = false;
};

}  // namespace vlm::vault
