/*
 * Reads the 32-byte key from its key file through a process-wide cache, keyed by path and checked
 * against the file's stat identity. It derives each key's id and name, and creates a key file
 * without ever replacing one. read_key opens and fstats the file before taking the lock, so a
 * replaced or rewritten file misses the cache and is read again. create_key writes a temporary
 * file, hard-links it into place, and then returns whatever read_key finds at the path.
 */
#include "vault/secret_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/uuid.hpp"
#include "platform/random.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

// Which file a cached key came from: a file moved, replaced or rewritten no
// longer matches.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long mtime_sec = 0;
  long mtime_nsec = 0;
  long ctime_sec = 0;
  long ctime_nsec = 0;

  // Size and both timestamps down to nanoseconds are compared, so even a same-length rewrite in
  // place changes the identity.
  explicit FileIdentity(const struct stat& info)
      : device(info.st_dev), inode(info.st_ino), size(info.st_size), mtime_sec(info.st_mtim.tv_sec),
        mtime_nsec(info.st_mtim.tv_nsec), ctime_sec(info.st_ctim.tv_sec), ctime_nsec(info.st_ctim.tv_nsec) {}
  bool operator==(const FileIdentity&) const = default;
};

struct CachedKey {
  FileIdentity identity;
  std::shared_ptr<const SecretKey> key;
};

// read_key holds this lock across the cache check and the read, so concurrent calls read key files
// one at a time.
std::mutex cache_mutex;
std::map<std::string, CachedKey> cache;  // by key file path

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The id is the first four bytes of a 32-byte BLAKE2b digest (crypto_generichash) as eight
// lowercase hex digits.
std::string key_id(const std::array<unsigned char, kKeySize>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  static const bool sodium_ready = sodium_init() >= 0;
  static_cast<void>(sodium_ready);  // the hash works either way; init picks the fast code
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0);
  std::string id;
  for (size_t i = 0; i < 4; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

Error key_file_error(Error cause, const fs::path& key_file) {
  return std::move(cause).context("read the key file " + key_file.string());
}

}  // namespace

std::shared_ptr<const SecretKey> make_key(std::string_view bytes, std::string_view source) {
  auto key = std::make_shared<SecretKey>();
  // Fewer than kKeySize bytes leave the remaining key bytes zero, and any beyond kKeySize are
  // ignored.
  std::copy_n(bytes.begin(), std::min(bytes.size(), kKeySize), key->bytes.begin());
  key->id = key_id(key->bytes);
  key->name = std::string(source) + ":" + key->id;
  return key;
}

// For example, "file:1a2b3c4d" gives "1a2b3c4d". A name without a colon is taken whole as the id.
std::string_view key_id_in(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

fs::path key_file_path(const fs::path& vault_path) { return vault_path.parent_path() / "vault.key"; }

Result<std::shared_ptr<const SecretKey>> read_key(const fs::path& key_file) {
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  FdGuard file{::open(key_file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return key_file_error(os_error(errno), key_file);
  struct stat info{};
  if (::fstat(file.fd, &info) != 0) return key_file_error(os_error(errno), key_file);
  const FileIdentity identity(info);

  std::lock_guard lock(cache_mutex);
  if (auto cached = cache.find(key_file.string()); cached != cache.end() && cached->second.identity == identity) {
    return cached->second.key;
  }
  // One byte more than a key, so an oversized file reads 33 bytes and fails the got check below.
  unsigned char bytes[kKeySize + 1];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(file.fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return key_file_error(os_error(errno), key_file);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Both the bytes read and the fstat size must equal 32, catching a file that is too short, too
  // long, or still changing.
  if (got != kKeySize || info.st_size != static_cast<off_t>(kKeySize)) {
    return Error("the key file " + key_file.string() + " is damaged: it holds " + std::to_string(info.st_size) +
                 " bytes, a key has " + std::to_string(kKeySize));
  }
  auto key = make_key(std::string_view(reinterpret_cast<const char*>(bytes), kKeySize), "file");
  // Wipes the stack copy once make_key holds the bytes.
  sodium_memzero(bytes, sizeof bytes);
  // insert_or_assign replaces a stale entry left by an earlier version of the file.
  cache.insert_or_assign(key_file.string(), CachedKey{identity, key});
  return key;
}

Result<std::shared_ptr<const SecretKey>> create_key(const fs::path& key_file) {
  std::array<unsigned char, kKeySize> bytes;
  platform::fill_random(bytes.data(), bytes.size());
  // Written whole under a temporary name, then linked into place: link(2)
  // never replaces an existing file, so a key made meanwhile stays.
  const fs::path temp = key_file.parent_path() / ("." + key_file.filename().string() + "." + new_uuid_v4() + ".tmp");
  // The temporary name carries a fresh UUID, so concurrent creators in one directory never write
  // the same file.
  Status written = write_file_atomic(temp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
  // The random bytes are wiped before the write result is checked, so a failed write leaves no
  // copy behind either.
  sodium_memzero(bytes.data(), bytes.size());
  if (!written) return std::move(written).error().context("create the key file " + key_file.string());
  const int linked = ::link(temp.c_str(), key_file.c_str());
  // errno is saved before unlink, which may overwrite it.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  // EEXIST means a key file already exists, so the code falls through and reads that one instead.
  if (linked != 0 && link_errno != EEXIST) {
    return os_error(link_errno).context("create the key file " + key_file.string());
  }
  return read_key(key_file);
}

}  // namespace vlm::vault
