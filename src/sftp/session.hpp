// A connection's one SFTP session, as the commands use it.
//
// `get_sftp` hands out the session of a registered connection, making it on
// first use: a new session channel, the "sftp" subsystem and the version
// exchange (client.hpp). The connection's `sftp_mutex` is held while it is
// made, so commands that arrive meanwhile wait and then share it; a failed
// making stores nothing, and the next command tries again. Once made, the
// session is kept until the connection goes, working or not.
//
// The handle keeps the connection object (and so its loop) alive while an
// operation holds it; `ssh_disconnect` still ends the connection at once,
// and the operation then fails ("I/O: connection closed"), as does a making
// of the session still under way ("channel open: connection closed" while
// its channel opens).
//
// Threads: every member is called from a command thread (never the loop's):
// it hands the request to the connection's loop and waits for the answer.
// Any number of threads may use one session at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "sftp/client.hpp"
#include "sftp/wire.hpp"
#include "ssh/ssh_state.hpp"

namespace vlm::sftp {

// What a listing may still hold in memory.
struct ListingRoom {
  uint64_t entries = 0;
  uint64_t name_bytes = 0;
};

class Session {
 public:
  Session(ssh::ConnLoop& loop, std::shared_ptr<Client> client, const ssh::SftpCaps& caps)
      : loop_(loop), client_(std::move(client)), caps_(caps) {}

  // The complete listing (OPENDIR, READDIR until the end, then CLOSE, whose
  // answer is not awaited), in the server's order, "." and ".." included.
  // A listing that outgrows the caps (or `room`, for one of several held
  // at once) ends there, its handle closed:
  //   "Limit exceeded: more than {n} directory entries"
  //   "Limit exceeded: more than {n} MiB of file names"
  // (the caps' figures). Every answer counts as one entry at least, so a
  // server that answers with empty pages for ever is stopped too.
  Result<std::vector<DirEntry>> read_dir(const std::string& path);
  Result<std::vector<DirEntry>> read_dir(const std::string& path, ListingRoom room);
  const ssh::SftpCaps& caps() const { return caps_; }
  // The first name of the REALPATH answer (bytes), or "no file".
  Result<std::string> realpath(const std::string& path);
  // MKDIR with no attributes: the server picks the mode.
  Status mkdir(const std::string& path);
  Status rename(const std::string& from, const std::string& to);
  Status remove(const std::string& path);
  Status rmdir(const std::string& path);
  // OPEN without attributes: the file's handle.
  Result<std::string> open(const std::string& path, uint32_t flags);
  // CLOSE, without waiting for its answer.
  void release(const std::string& handle);

  // Runs `job` on the loop thread with the client (transfers). False when
  // the loop has stopped.
  bool post(std::function<void(Client&)> job);

 private:
  template <class T>
  Result<T> ask(std::function<void(Client&, std::function<void(Result<T>)>)> start);
  Status ask_status(PacketType type, std::function<void(PacketWriter&)> body);

  ssh::ConnLoop& loop_;
  std::shared_ptr<Client> client_;  // touched on the loop thread only
  const ssh::SftpCaps caps_;
};

// "{n} MiB", "{n} KiB" or "{n} bytes", whichever divides `bytes`: for the
// texts of the caps.
std::string size_text(uint64_t bytes);

// The connection's session. Fails with "not connected" (an unknown id), or
// with "channel open: {}", "request sftp subsystem: {}" or "sftp init: {}".
Result<std::shared_ptr<Session>> get_sftp(ssh::SshState& state, const std::string& conn_id);

}  // namespace vlm::sftp
