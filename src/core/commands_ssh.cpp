// Commands of SSH connections and shells.
#include "common/base64.hpp"
#include "core/command_builder.hpp"
#include "core/command_groups.hpp"
#include "forward/forwards.hpp"
#include "ssh/connection.hpp"
#include "ssh/events.hpp"
#include "ssh/shell.hpp"
#include "ssh/trust.hpp"
#include "vault/records_json.hpp"
#include "vault/vault_file.hpp"

namespace vlm {
namespace {

Reply ssh_connect(CommandContext& context, vault::Host host) {
  // The vault only resolves the host's identity: one that cannot be read
  // counts as empty (and says so in the log).
  vault::Vault vault;
  if (Result<vault::Vault> loaded = vault::load(context.state.vault_path); loaded) {
    vault = std::move(loaded).value();
  } else {
    ssh::app_log(context.events, err(loaded.error()), "error");
  }
  const ssh::ConnectContext connect{context.events, context.state.ssh,
                                    ssh::known_hosts_file(context.state.known_hosts_path)};
  auto conn_id = ssh::connect(connect, host, vault);
  if (!conn_id) return Reply::error(err(conn_id.error()));
  // Every session was ended while this one was being made: it goes too.
  if (context.sessions_ended_since_request()) {
    ssh::disconnect(context.state.ssh, *conn_id);
    return Reply::error("connection closed: every session was ended meanwhile");
  }
  return Reply::value(*conn_id);
}

Reply ssh_confirm_hostkey(CommandContext& context, std::string conn_id, bool accept) {
  ssh::confirm_hostkey(context.state.ssh, conn_id, accept);
  return Reply::null();
}

Reply ssh_shell(CommandContext& context, std::string conn_id, uint32_t cols, uint32_t rows) {
  auto chan_id = ssh::open_shell(context.state.ssh, conn_id, cols, rows);
  return chan_id ? Reply::value(*chan_id) : Reply::error(err(chan_id.error()));
}

Reply ssh_write(CommandContext& context, std::string chan_id, std::string data) {
  auto bytes = base64_decode(data);
  if (!bytes) return Reply::error(err(bytes.error()));
  return Reply::from(ssh::write_chan(context.state.ssh, chan_id, std::move(bytes).value()));
}

Reply ssh_resize(CommandContext& context, std::string chan_id, uint32_t cols, uint32_t rows) {
  return Reply::from(ssh::resize_chan(context.state.ssh, chan_id, cols, rows));
}

Reply ssh_close_chan(CommandContext& context, std::string chan_id) {
  ssh::close_chan(context.state.ssh, chan_id);
  return Reply::null();
}

Reply ssh_disconnect(CommandContext& context, std::string conn_id) {
  // The connection's forwards stop first.
  forward::stop_all_for_conn(context.state.fwds, conn_id);
  ssh::disconnect(context.state.ssh, conn_id);
  return Reply::null();
}

}  // namespace

std::vector<CommandEntry> ssh_commands() {
  // Writes of one channel take effect in the order they arrived, and so do
  // its resizes; a resize waits for no write (a window change is not data).
  const OrderKey by_channel{"chan", "chanId"};
  const OrderKey resizes_by_channel{"resize", "chanId"};
  return {
      on_lane(Lane::Connects, command<Arg<"host", vault::Host>>("ssh_connect", Mode::Async, ssh_connect)),
      command<Arg<"connId", std::string>, Arg<"accept", bool>>("ssh_confirm_hostkey", Mode::Sync, ssh_confirm_hostkey),
      command<Arg<"connId", std::string>, Arg<"cols", uint32_t>, Arg<"rows", uint32_t>>("ssh_shell", Mode::Async,
                                                                                        ssh_shell),
      command<Arg<"chanId", std::string>, Arg<"data", std::string>>("ssh_write", Mode::Async, ssh_write, by_channel),
      command<Arg<"chanId", std::string>, Arg<"cols", uint32_t>, Arg<"rows", uint32_t>>("ssh_resize", Mode::Async,
                                                                                        ssh_resize, resizes_by_channel),
      // These end a pending connect and a channel's blocked writes.
      on_lane(Lane::Releasing, command<Arg<"chanId", std::string>>("ssh_close_chan", Mode::Async, ssh_close_chan)),
      on_lane(Lane::Releasing, command<Arg<"connId", std::string>>("ssh_disconnect", Mode::Async, ssh_disconnect)),
  };
}

}  // namespace vlm
