// Copying whole files: a remote file into a local one (`download`) and a
// local file into a remote one (`upload`). The answer is the number of
// bytes copied, exact to the byte (64 bits).
//
// The remote path is in the interface's form (path_text, text.hpp).
// Both open their source first (a source that cannot be opened leaves the
// destination as it was), then their destination: download opens the remote
// file for reading and creates or truncates the local file (its directory is
// not made); upload opens the local file for reading and the remote file
// with WRITE|CREAT|TRUNC and no attributes (the server picks a new file's
// mode). The local file must be a regular one (or, for a download, a new
// one): anything else is refused at once (local_file.hpp). Nothing checks
// the data or keeps times or modes.
//
// Streaming: the connection's loop keeps requests in flight (reads or
// writes, up to `Client::in_flight` bytes: the measured round-trip time's
// worth) while the command thread reads or writes the local file through a
// bounded hand-off (handoff.hpp): memory does not grow with the file, and a
// slow disk never stalls the loop. A READ answered with fewer bytes than
// asked is legal anywhere in the file: the bytes are kept and the rest is
// asked for again; only an end-of-file status ends the file. Answers may
// come in any order: pieces past a gap wait as they came, each moved once
// into the hand-off when its turn comes (early_pieces.hpp); small ones join
// the piece before them, and no more pieces wait than reads may be out, so
// what a download holds follows the bytes, not the number of pieces a
// server cuts them into. Each WRITE
// carries at most what the server's limits@openssh.com allows, and at most
// 32 KiB when it states no limits. An upload ends with every write answered
// and the handle closed (a failed close fails it); a download releases its
// handle without waiting.
//
// Errors, without context:
//   get_sftp's, and the SFTP client's for the opens and the close;
//   "invalid remote path" (text.hpp), "`local` contains a NUL character"
//   (common/c_string.hpp), before anything is opened;
//   a refused READ or WRITE: the server's message alone;
//   "unexpected response packet" for an answer of the wrong kind;
//   "configured SFTP packet limit is too small for a write";
//   the client's "Timeout" / "I/O: {}" for a read or write that gets none;
//   "{message} (os error {n})" for the local file, and
//   "{local path}: not a regular file".
// What a failure leaves: a local file created keeps the bytes written before
// it; a remote file opened keeps what the server wrote.
//
// Threads: called from command threads (the local file is read and written
// there); any number at once, on one connection too.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "ssh/ssh_state.hpp"

namespace vlm::sftp {

Result<uint64_t> download(ssh::SshState& state, const std::string& conn_id, const std::string& remote,
                          const std::string& local);
Result<uint64_t> upload(ssh::SshState& state, const std::string& conn_id, const std::string& local,
                        const std::string& remote);

}  // namespace vlm::sftp
