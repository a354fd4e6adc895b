#include "support/scripted_server.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vlm::test {
namespace {

using namespace std::chrono_literals;

std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  // Both the raw hash and the formatted text are allocated by libssh and freed with its own
  // functions.
  ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  std::string result = text;
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  return result;
}

// libssh sends a packet only after the socket polled writable since the
// previous write; poll before a goodbye so that it leaves.
void settle_output(ssh_session session) {
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  // At most 40 polls of 50 ms, about 2 s, while libssh still reports pending output.
  for (int turn = 0; turn < 40 && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0; ++turn) {
    ssh_event_dopoll(event, 50);
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
}

// Sends all of `bytes` on the channel (blocking: as the client's window
// allows), lets libssh write them out, runs `before_drop`, then ends the TCP
// connection with a FIN and waits for the client's end, reading what it
// still sends (closing with unread input would reset the connection
// instead).
void send_and_drop(ssh_session session, ssh_channel channel, const std::string& bytes,
                   const std::function<void()>& before_drop, const std::atomic<bool>& stopping) {
  for (size_t sent = 0; sent < bytes.size();) {
    const int wrote = ssh_channel_write(channel, bytes.data() + sent, static_cast<uint32_t>(bytes.size() - sent));
    // On a write error the connection is left without the shutdown and the drain.
    if (wrote == SSH_ERROR) return;
    sent += static_cast<size_t>(wrote);
  }
  settle_output(session);
  if (before_drop) before_drop();
  const int fd = ssh_get_fd(session);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  // Reading continues until the client closes (read gives 0), the read fails, the server stops, or
  // 10 s pass.
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       !stopping && std::chrono::steady_clock::now() < give_up;) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    if (::read(fd, sink, sizeof sink) <= 0) break;
  }
}

// The message API is deprecated in favour of server callbacks, but it is the
// plainest way to script a conversation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string password_of(ssh_message message) {
  const char* password = ssh_message_auth_password(message);
  return password != nullptr ? password : "";
}
#pragma GCC diagnostic pop

}  // namespace

ScriptedServer::ScriptedServer(ScriptedServerOptions options) : options_(std::move(options)) {
  ssh_key key = nullptr;
  // ed25519 takes no size, so the parameter is 0.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("host key");
  char* blob = nullptr;
  ssh_pki_export_pubkey_base64(key, &blob);
  // The public key as an OpenSSH line, "ssh-ed25519 " followed by its base64.
  host_key_ = std::string("ssh-ed25519 ") + blob;
  ssh_string_free_char(blob);
  fingerprint_ = fingerprint_of(key);

  ssh_bind bind = ssh_bind_new();
  bind_ = bind;
  const unsigned int any_port = 0;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  // Port 0 lets the kernel choose; getsockname on the bind's socket reads the choice back into
  // port_.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &any_port);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now
  if (ssh_bind_listen(bind) != SSH_OK) throw std::runtime_error(std::string("listen: ") + ssh_get_error(bind));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The accept thread starts last, once port_ and bind_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  // Joining the acceptor first stops sessions_ from growing while it is walked below.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting down each session's socket ends the blocking reads in serve, so every session
    // thread can finish and be joined.
    for (const int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& session : sessions_) session.join();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

void ScriptedServer::accept_loop() {
  auto* bind = static_cast<ssh_bind>(bind_);
  while (!stopping_) {
    pollfd watch{ssh_bind_get_fd(bind), POLLIN, 0};
    // The 50 ms poll lets the loop see stopping_ between connections; a failed accept frees its
    // session and goes on.
    if (::poll(&watch, 1, 50) <= 0) continue;
    ssh_session session = ssh_new();
    if (ssh_bind_accept(bind, session) != SSH_OK) {
      ssh_free(session);
      continue;
    }
    std::lock_guard lock(mutex_);
    session_fds_.push_back(ssh_get_fd(session));
    // The session thread owns the session from here; serve frees it at the end.
    sessions_.emplace_back([this, session] { serve(session); });
  }
}

void ScriptedServer::serve(void* raw) {
  auto* session = static_cast<ssh_session>(raw);
  std::string end;
  // Global requests reach this callback, not the message queue (libssh
  // would answer a keepalive itself).
  ssh_callbacks_struct callbacks{};
  // The callback struct lives on this stack for the whole session; ssh_callbacks_init fills in its
  // size field, which libssh requires.
  callbacks.userdata = this;
  callbacks.global_request_function = [](ssh_session session, ssh_message message, void* self) {
    static_cast<ScriptedServer*>(self)->answer_global_request(session, message);
  };
  ssh_callbacks_init(&callbacks);
  ssh_set_callbacks(session, &callbacks);
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    end = ssh_get_error(session);
  } else if (options_.silent_after_key_exchange) {
    while (!stopping_) std::this_thread::sleep_for(10ms);
    end = "silent after the key exchange";
  } else {
    // rounds_done counts keyboard-interactive responses since the last fresh request; methods is
    // advertised with every failed auth.
    int rounds_done = 0;
    bool last_answers_hold_password = false;
    ssh_channel shell = nullptr;
    ssh_channel drop_after_sending = nullptr;
    ssh_message message = nullptr;
    const int methods = (options_.password_auth ? SSH_AUTH_METHOD_PASSWORD : 0) |
                        (options_.kbdint_rounds > 0 ? SSH_AUTH_METHOD_INTERACTIVE : 0);
    // Every configured prompt is sent with echo off, under the name "scripted" and an empty
    // instruction.
    auto ask = [&](ssh_message m) {
      std::vector<const char*> prompts;
      std::vector<char> echo;
      for (const auto& prompt : options_.kbdint_prompts) {
        prompts.push_back(prompt.c_str());
        echo.push_back(0);
      }
      ssh_message_auth_interactive_request(m, "scripted", "", static_cast<unsigned>(prompts.size()), prompts.data(),
                                           echo.data());
    };
    while ((message = ssh_message_get(session)) != nullptr) {
      const int type = ssh_message_type(message);
      const int subtype = ssh_message_subtype(message);
      bool answered = false;
      // A password succeeds only when password auth is on and the text matches; any other password
      // falls through to a default failure.
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD && options_.password_auth &&
          options_.password == password_of(message)) {
        ssh_message_auth_reply_success(message, 0);
        answered = true;
      } else if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_INTERACTIVE && options_.kbdint_rounds > 0) {
        // Example with kbdint_rounds 2: a fresh request resets the count to 0 and asks; the first
        // response makes it 1 and asks again; the second makes it 2 and succeeds if
        // kbdint_accept_always is set or the password is among those answers, and otherwise gets a
        // failure.
        if (ssh_message_auth_kbdint_is_response(message)) {
          std::vector<std::string> answers;
          const int count = ssh_userauth_kbdint_getnanswers(session);
          for (int i = 0; i < count; ++i) answers.emplace_back(ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i)));
          last_answers_hold_password = std::find(answers.begin(), answers.end(), options_.password) != answers.end();
          std::lock_guard lock(mutex_);
          kbdint_answers_.push_back(std::move(answers));
          ++rounds_done;
        } else {
          rounds_done = 0;
        }
        // The delay comes before every keyboard-interactive reply, question or verdict.
        std::this_thread::sleep_for(options_.kbdint_delay);
        if (rounds_done < options_.kbdint_rounds) {
          ask(message);
          answered = true;
        } else if (options_.kbdint_accept_always || last_answers_hold_password) {
          ssh_message_auth_reply_success(message, 0);
          answered = true;
        }
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
        ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
        // Only session channels that libssh opened are counted.
        answered = channel != nullptr;
        if (answered) {
          std::lock_guard lock(mutex_);
          ++channels_opened_;
        }
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP && options_.send_then_drop) {
        drop_after_sending = ssh_message_channel_request_open_reply_accept(message);
        answered = drop_after_sending != nullptr;
      } else if (type == SSH_REQUEST_CHANNEL_OPEN) {
        std::lock_guard lock(mutex_);
        ++channels_refused_;
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM && options_.sftp) {
        ssh_channel channel = ssh_message_channel_request_channel(message);
        const std::string name = ssh_message_channel_request_subsystem(message);
        {
          std::lock_guard lock(mutex_);
          ++subsystem_requests_;
        }
        if (name == "sftp") {
          ssh_message_channel_request_reply_success(message);
          // The message is freed here because the continue skips the free at the end of the loop;
          // serve_sftp returns only when the channel ends, fails or the server stops.
          ssh_message_free(message);
          serve_sftp(channel);
          continue;
        }
      } else if (type == SSH_REQUEST_CHANNEL) {
        ssh_channel channel = ssh_message_channel_request_channel(message);
        // Without the sftp option, subsystem requests are counted here instead.
        if (subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
          std::lock_guard lock(mutex_);
          ++subsystem_requests_;
        }
        const bool refuse = (subtype == SSH_CHANNEL_REQUEST_PTY && options_.refuse_pty) ||
                            (subtype == SSH_CHANNEL_REQUEST_SHELL && options_.refuse_shell);
        // Accepted requests are pty, shell and window-change, plus subsystem when silent_subsystem
        // is set; refused ones and any other type get the default reply.
        if (!refuse && (subtype == SSH_CHANNEL_REQUEST_PTY || subtype == SSH_CHANNEL_REQUEST_SHELL ||
                        subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE ||
                        (subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM && options_.silent_subsystem))) {
          ssh_message_channel_request_reply_success(message);
          answered = true;
          if (subtype == SSH_CHANNEL_REQUEST_SHELL) {
            shell = channel;
            // The banner is written as soon as the shell is granted; with send_then_drop, the
            // shell becomes the channel that is sent the bytes and dropped.
            ssh_channel_write(shell, options_.shell_banner.data(), static_cast<uint32_t>(options_.shell_banner.size()));
            if (options_.send_then_drop) drop_after_sending = shell;
          }
        }
      }
      if (!answered) {
        // On a failed auth the allowed methods are set, so the client learns what it may try.
        if (type == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(message, methods);
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
      // After a successful auth, or the verdict of the last keyboard-interactive round, the server
      // goes silent; a reply that still asks questions does not count.
      if (type == SSH_REQUEST_AUTH && answered && options_.silent_after_auth &&
          !(subtype == SSH_AUTH_METHOD_INTERACTIVE && rounds_done < options_.kbdint_rounds)) {
        while (!stopping_) std::this_thread::sleep_for(10ms);
        break;
      }
      if (drop_after_sending != nullptr) {
        // The send_then_drop bytes go out, before_drop runs, then the connection ends with a FIN.
        send_and_drop(session, drop_after_sending, *options_.send_then_drop, options_.before_drop, stopping_);
        end = "dropped by the script";
        break;
      }
      if (shell != nullptr && options_.disconnect_after_shell) {
        // An idle server's goodbye: the client is waiting, not in a request.
        std::this_thread::sleep_for(100ms);
        ssh_session_set_disconnect_message(session, options_.disconnect_after_shell->c_str());
        settle_output(session);
        ssh_disconnect(session);
        end = "disconnected by the script";
        break;
      }
    }
    // When the queue ended without a scripted end, libssh's error text becomes the reason.
    if (end.empty()) end = ssh_get_error(session);
  }
  {
    std::lock_guard lock(mutex_);
    // Every session appends exactly one reason, whichever way it ended.
    session_ends_.push_back(end);
  }
  ssh_free(session);
}

void ScriptedServer::answer_global_request(void* raw_session, void* raw_message) {
  auto* session = static_cast<ssh_session>(raw_session);
  auto* message = static_cast<ssh_message>(raw_message);
  // Global requests other than keepalives get libssh's default reply.
  if (ssh_message_subtype(message) != SSH_GLOBAL_REQUEST_KEEPALIVE) {
    ssh_message_reply_default(message);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++keepalives_;
  }
  if (options_.keepalive_answered_by_ignore) {
    // In this mode the keepalive gets no reply of its own; an SSH ignore message is sent instead.
    ssh_send_ignore(session, "alive");
  } else {
    ssh_message_global_request_reply_success(message, 0);
  }
}

void ScriptedServer::serve_sftp(void* raw) {
  auto* channel = static_cast<ssh_channel>(raw);
  auto send = [&](const std::string& answer) {
    for (size_t sent = 0; sent < answer.size();) {
      const int wrote = ssh_channel_write(channel, answer.data() + sent, static_cast<uint32_t>(answer.size() - sent));
      if (wrote == SSH_ERROR) return false;
      sent += static_cast<size_t>(wrote);
    }
    return true;
  };
  std::string inbox;
  std::vector<char> buffer(64 * 1024);
  while (!stopping_) {
    // A 50 ms timeout: reads return 0 while the client is quiet.
    const int got = ssh_channel_read_timeout(channel, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, 50);
    if (got == SSH_ERROR) return;
    if (got == 0) {
      if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) return;
      // In an idle moment, whatever answers the sftp script holds back are sent.
      if (!send(options_.sftp->take_held())) return;
      continue;
    }
    inbox.append(buffer.data(), static_cast<size_t>(got));
    while (inbox.size() >= 4) {
      uint32_t length = 0;
      // Each packet starts with a 4-byte big-endian length; example: bytes 00 00 00 05 and then
      // five more make one packet, and handle gets those five bytes.
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(inbox[static_cast<size_t>(i)]);
      // An incomplete packet stays in inbox until more bytes arrive.
      if (inbox.size() - 4 < length) break;
      // The answer is written exactly as handle returns it, with no length prefix added here.
      const std::string answer = options_.sftp->handle(std::string_view(inbox).substr(4, length));
      inbox.erase(0, 4 + static_cast<size_t>(length));
      if (!send(answer)) return;
    }
  }
}

int ScriptedServer::keepalives() const {
  std::lock_guard lock(mutex_);
  return keepalives_;
}

int ScriptedServer::channels_opened() const {
  std::lock_guard lock(mutex_);
  return channels_opened_;
}

int ScriptedServer::channels_refused() const {
  std::lock_guard lock(mutex_);
  return channels_refused_;
}

int ScriptedServer::subsystem_requests() const {
  std::lock_guard lock(mutex_);
  return subsystem_requests_;
}

std::vector<std::vector<std::string>> ScriptedServer::kbdint_answers() const {
  std::lock_guard lock(mutex_);
  return kbdint_answers_;
}

std::vector<std::string> ScriptedServer::session_ends() const {
  std::lock_guard lock(mutex_);
  return session_ends_;
}

bool ScriptedServer::await_session_ends(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // session_ends is polled every 5 ms; count is compared with every session that has ended so far.
  while (std::chrono::steady_clock::now() < deadline) {
    if (session_ends().size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace vlm::test
