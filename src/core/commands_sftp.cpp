// Commands of the remote file panel (SFTP). All run on the task pool.
#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "sftp/operations.hpp"
#include "sftp/transfer.hpp"

namespace vlm {
namespace {

Reply sftp_list(CommandContext& context, std::string conn_id, std::string path) {
  // A failed listing answers its error before any text is built.
  auto entries = sftp::list(context.state.ssh, conn_id, path);
  if (!entries) return Reply::error(err(entries.error()));
  // Entry by entry: a JSON value per entry of a million-entry listing would
  // hold gigabytes at once.
  std::string text = "[";
  for (const sftp::SftpEntry& entry : *entries) {
    // A size above 1 means an entry already follows the opening bracket, so a comma goes before
    // this one; an empty listing gives "[]".
    if (text.size() > 1) text += ',';
    // Each entry is dumped compactly, with invalid UTF-8 in names replaced rather than thrown, so
    // one bad file name cannot fail the whole listing.
    text += sftp::to_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  text += ']';
  return Reply::json_text(std::move(text));
}

// Answers the resolved path as a value, or the error's text.
Reply sftp_canonicalize(CommandContext& context, std::string conn_id, std::string path) {
  auto resolved = sftp::canonicalize(context.state.ssh, conn_id, path);
  return resolved ? Reply::value(*resolved) : Reply::error(err(resolved.error()));
}

Reply sftp_mkdir(CommandContext& context, std::string conn_id, std::string path) {
  return Reply::from(sftp::mkdir(context.state.ssh, conn_id, path));
}

// isDir comes from the request and is passed on as is; this function never checks the path's type.
Reply sftp_remove(CommandContext& context, std::string conn_id, std::string path, bool is_dir) {
  return Reply::from(sftp::remove(context.state.ssh, conn_id, path, is_dir));
}

Reply sftp_rename(CommandContext& context, std::string conn_id, std::string from, std::string to) {
  return Reply::from(sftp::rename(context.state.ssh, conn_id, from, to));
}

// Runs on its pool thread until the copy ends, answering download's result or its error.
Reply sftp_download(CommandContext& context, std::string conn_id, std::string remote, std::string local) {
  auto copied = sftp::download(context.state.ssh, conn_id, remote, local);
  return copied ? Reply::value(*copied) : Reply::error(err(copied.error()));
}

// upload takes local before remote, the same order as the command's arguments.
Reply sftp_upload(CommandContext& context, std::string conn_id, std::string local, std::string remote) {
  auto copied = sftp::upload(context.state.ssh, conn_id, local, remote);
  return copied ? Reply::value(*copied) : Reply::error(err(copied.error()));
}

}  // namespace

// None is given an order key or a lane: each takes the defaults of command and CommandEntry.
std::vector<CommandEntry> sftp_commands() {
  using ConnId = Arg<"connId", std::string>;
  return {
      command<ConnId, Arg<"path", std::string>>("sftp_list", Mode::Async, sftp_list),
      command<ConnId, Arg<"path", std::string>>("sftp_canonicalize", Mode::Async, sftp_canonicalize),
      command<ConnId, Arg<"path", std::string>>("sftp_mkdir", Mode::Async, sftp_mkdir),
      command<ConnId, Arg<"path", std::string>, Arg<"isDir", bool>>("sftp_remove", Mode::Async, sftp_remove),
      command<ConnId, Arg<"from", std::string>, Arg<"to", std::string>>("sftp_rename", Mode::Async, sftp_rename),
      command<ConnId, Arg<"remote", std::string>, Arg<"local", std::string>>("sftp_download", Mode::Async,
                                                                             sftp_download),
      command<ConnId, Arg<"local", std::string>, Arg<"remote", std::string>>("sftp_upload", Mode::Async, sftp_upload),
  };
}

}  // namespace vlm
