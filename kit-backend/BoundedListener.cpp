#include "kit-backend/BoundedListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kitbackend {
namespace {

// A request's headers must be complete this long after its connection was accepted; dripping
// them byte by byte does not extend it.
constexpr guint kHeaderTimeoutMs = 5000;
// After the headers, the body and the answer may pause this long at most.
constexpr guint kStallTimeoutMs = 10000;
// A refused request's answer is followed by the end of our side of the connection; what the client
// still sends meanwhile is read and dropped for this long or up to kDrainBytes, so that closing
// does not reset the connection before the client has read the answer.
constexpr guint kLingerMs = 2000;
constexpr size_t kDrainBytes = 1024 * 1024;
// After accepting failed for want of descriptors (or any other reason than an empty queue).
constexpr guint kRetryMs = 100;
constexpr int kBacklog = 128;
// While accepting keeps failing, it is said once a minute at most.
constexpr gint64 kWarningIntervalUs = 60 * G_USEC_PER_SEC;

constexpr const char* kConnectionKey = "kit-backend-connection";

std::string peerName(GSocketAddress* address) {
  g_autofree char* name = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address));
  return name != nullptr ? name : "";
}

}  // namespace

const char* reasonPhrase(guint status) {
  if (status == SOUP_STATUS_MISDIRECTED_REQUEST) return "Misdirected Request";
  return soup_status_get_phrase(status);
}

struct BoundedListener::Connection {
  enum class Phase { kHeaders, kExchange, kClosing, kRefusing };

  BoundedListener* owner = nullptr;
  uint64_t id = 0;
  std::string peer;
  GSocketConnection* stream = nullptr;   // weak: the server holds it until the connection ends
  SoupServerMessage* message = nullptr;  // weak pointer to the request being read
  Phase phase = Phase::kHeaders;
  gint64 lastProgress = 0;  // monotonic µs
  guint timer = 0;
  // While a refusal lingers: our own reference to the stream and the one taken from the server.
  GIOStream* stolen = nullptr;
  GSource* drain = nullptr;
  size_t drained = 0;
};

BoundedListener::BoundedListener(SoupServer* server, HeadersHook onHeaders, ChunkHook onChunk,
                                 GError** error)
    : server_(server), onHeaders_(std::move(onHeaders)), onChunk_(std::move(onChunk)) {
  socket_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket_ == nullptr) return;
  g_socket_set_blocking(socket_, FALSE);
  g_socket_set_listen_backlog(socket_, kBacklog);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) any = g_inet_socket_address_new(loopback, 0);
  if (!g_socket_bind(socket_, any, FALSE, error) || !g_socket_listen(socket_, error)) return;
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket_, error);
  if (bound == nullptr) return;
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  requestStarted_ = g_signal_connect(server_, "request-started",
                                     G_CALLBACK(&BoundedListener::onRequestStarted), this);
  resume();
}

BoundedListener::~BoundedListener() {
  if (incoming_ != nullptr) {
    g_source_destroy(incoming_);
    g_source_unref(incoming_);
  }
  if (retry_ != 0) g_source_remove(retry_);
  if (requestStarted_ != 0) g_signal_handler_disconnect(server_, requestStarted_);
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.timer != 0) g_source_remove(c.timer);
    if (c.drain != nullptr) {
      g_source_destroy(c.drain);
      g_source_unref(c.drain);
    }
    detachMessage(c);
    if (c.stream != nullptr) g_object_weak_unref(G_OBJECT(c.stream), &onStreamGone, &c);
    if (c.stolen != nullptr) {
      g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
      g_object_unref(c.stolen);
      g_object_unref(c.stream);
    }
  }
  if (socket_ != nullptr) {
    g_socket_close(socket_, nullptr);
    g_object_unref(socket_);
  }
}

gboolean BoundedListener::onIncoming(GSocket*, GIOCondition, gpointer data) {
  auto* self = static_cast<BoundedListener*>(data);
  if (self->acceptPending()) return G_SOURCE_CONTINUE;
  g_source_unref(self->incoming_);
  self->incoming_ = nullptr;
  return G_SOURCE_REMOVE;
}

// Accepts what is queued. Returns false when accepting must stop for now: the connections are at
// their limit (it resumes when one ends) or accepting failed (it resumes after a pause, or sooner
// when a connection ends and frees its descriptor).
bool BoundedListener::acceptPending() {
  while (connections_.size() < kMaxConnections) {
    int fd = accept4(g_socket_get_fd(socket_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return true;
      // The client gave up before it was accepted; the next one may be fine.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      gint64 now = g_get_monotonic_time();
      if (lastWarning_ == 0 || now - lastWarning_ >= kWarningIntervalUs) {
        g_warning("cannot accept connections: %s; trying again shortly", g_strerror(error));
        lastWarning_ = now;
      } else {
        g_debug("cannot accept connections: %s", g_strerror(error));
      }
      retry_ = g_timeout_add(kRetryMs, &BoundedListener::onRetry, this);
      return false;
    }
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    if (socket == nullptr) {
      g_debug("dropping a connection: %s", error->message);
      g_error_free(error);
      close(fd);
      continue;
    }
    admit(socket);
    g_object_unref(socket);
  }
  g_debug("%zu connections open; accepting again when one ends", connections_.size());
  return false;
}

gboolean BoundedListener::onRetry(gpointer data) {
  auto* self = static_cast<BoundedListener*>(data);
  self->retry_ = 0;
  self->resume();
  return G_SOURCE_REMOVE;
}

void BoundedListener::resume() {
  if (incoming_ != nullptr || socket_ == nullptr) return;
  if (retry_ != 0) {
    g_source_remove(retry_);
    retry_ = 0;
  }
  incoming_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
  g_source_set_callback(incoming_, G_SOURCE_FUNC(&BoundedListener::onIncoming), this, nullptr);
  g_source_attach(incoming_, nullptr);
}

void BoundedListener::admit(GSocket* socket) {
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(socket, nullptr);
  g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(socket, nullptr);
  if (local == nullptr || remote == nullptr) return;  // already reset by the client
  g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);

  auto owned = std::make_unique<Connection>();
  Connection& c = *owned;
  c.owner = this;
  c.id = nextId_++;
  c.peer = peerName(remote);
  c.stream = stream;
  c.lastProgress = g_get_monotonic_time();
  connections_.emplace(c.id, std::move(owned));
  byPeer_[c.peer] = c.id;
  g_object_weak_ref(G_OBJECT(stream), &BoundedListener::onStreamGone, &c);
  arm(c, kHeaderTimeoutMs);

  GError* error = nullptr;
  if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &error)) {
    g_debug("the server did not take a connection: %s", error->message);
    g_error_free(error);
  }
  // From here the server holds the stream; onStreamGone forgets the connection when it lets go.
}

void BoundedListener::arm(Connection& c, guint milliseconds) {
  if (c.timer != 0) g_source_remove(c.timer);
  c.timer = g_timeout_add(milliseconds, &BoundedListener::onTimer, &c);
}

void BoundedListener::onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* self = static_cast<BoundedListener*>(data);
  // One request per connection: the server closes it after the answer, and says so.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  if (remote == nullptr) return;
  auto found = self->byPeer_.find(peerName(remote));
  if (found == self->byPeer_.end()) return;
  Connection& c = *self->connections_.at(found->second);
  self->detachMessage(c);
  c.message = msg;
  g_object_add_weak_pointer(G_OBJECT(msg), reinterpret_cast<gpointer*>(&c.message));
  g_object_set_data(G_OBJECT(msg), kConnectionKey, &c);
  g_signal_connect(msg, "got-headers", G_CALLBACK(&BoundedListener::onGotHeaders), &c);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(&BoundedListener::onGotChunk), &c);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(&BoundedListener::onWroteData), &c);
}

void BoundedListener::detachMessage(Connection& c) {
  if (c.message == nullptr) return;
  g_signal_handlers_disconnect_by_data(c.message, &c);
  g_object_set_data(G_OBJECT(c.message), kConnectionKey, nullptr);
  g_object_remove_weak_pointer(G_OBJECT(c.message), reinterpret_cast<gpointer*>(&c.message));
  c.message = nullptr;
}

void BoundedListener::onGotHeaders(SoupServerMessage* msg, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  if (c->phase == Connection::Phase::kHeaders) {
    c->phase = Connection::Phase::kExchange;
    c->lastProgress = g_get_monotonic_time();
    c->owner->arm(*c, kStallTimeoutMs);
  }
  c->owner->onHeaders_(msg);
}

void BoundedListener::onGotChunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  c->lastProgress = g_get_monotonic_time();
  c->owner->onChunk_(msg, chunk);
}

void BoundedListener::onWroteData(SoupServerMessage*, guint, gpointer data) {
  static_cast<Connection*>(data)->lastProgress = g_get_monotonic_time();
}

gboolean BoundedListener::onTimer(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  BoundedListener* self = c->owner;
  c->timer = 0;
  switch (c->phase) {
    case Connection::Phase::kHeaders:
      g_debug("closing a connection whose request headers did not arrive in time");
      self->shutDown(*c);
      break;
    case Connection::Phase::kExchange: {
      gint64 idleMs = (g_get_monotonic_time() - c->lastProgress) / 1000;
      if (idleMs < kStallTimeoutMs) {
        self->arm(*c, static_cast<guint>(kStallTimeoutMs - idleMs));
      } else {
        g_debug("closing a connection whose request stalled");
        self->shutDown(*c);
      }
      break;
    }
    case Connection::Phase::kRefusing:
      self->finishRefusal(*c);  // forgets c
      break;
    case Connection::Phase::kClosing:
      break;
  }
  return G_SOURCE_REMOVE;
}

// Ends both directions without closing the descriptor under the server, which then reads the end
// of the stream, gives the request up and lets the connection go.
void BoundedListener::shutDown(Connection& c) {
  c.phase = Connection::Phase::kClosing;
  g_socket_shutdown(g_socket_connection_get_socket(c.stream), TRUE, TRUE, nullptr);
}

void BoundedListener::refuse(SoupServerMessage* msg, guint status, std::string_view text,
                             const char* allow) {
  auto* c = static_cast<Connection*>(g_object_get_data(G_OBJECT(msg), kConnectionKey));
  if (c == nullptr || c->phase == Connection::Phase::kRefusing || c->stream == nullptr) {
    // Not a connection of ours (never expected): answer through the server, which then reads and
    // drops the body.
    soup_server_message_set_status(msg, status, reasonPhrase(status));
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                     text.data(), text.size());
    return;
  }
  std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
      "\r\nServer: kit-backend\r\nConnection: close\r\n" +
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
      "\r\n";
  if (allow != nullptr) answer += std::string("Allow: ") + allow + "\r\n";
  answer += "\r\n";
  answer += text;

  // Taken from the server before it reads on: it forgets the request and the connection.
  detachMessage(*c);
  g_object_ref(c->stream);
  c->phase = Connection::Phase::kRefusing;
  c->stolen = soup_server_message_steal_connection(msg);
  GSocket* socket = g_socket_connection_get_socket(c->stream);
  // At most an interim "100 Continue" was written on this connection before, so the short answer
  // fits its send buffer whole.
  gssize sent =
      g_socket_send_with_blocking(socket, answer.data(), answer.size(), FALSE, nullptr, nullptr);
  if (sent != static_cast<gssize>(answer.size())) {
    finishRefusal(*c);
    return;
  }
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  c->drain = g_socket_create_source(socket, G_IO_IN, nullptr);
  g_source_set_callback(c->drain, G_SOURCE_FUNC(&BoundedListener::onDrain), c, nullptr);
  g_source_attach(c->drain, nullptr);
  arm(*c, kLingerMs);
}

gboolean BoundedListener::onDrain(GSocket* socket, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char buffer[16384];
  for (;;) {
    GError* error = nullptr;
    gssize got =
        g_socket_receive_with_blocking(socket, buffer, sizeof buffer, FALSE, nullptr, &error);
    if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      return G_SOURCE_CONTINUE;
    }
    g_clear_error(&error);
    if (got > 0) c->drained += static_cast<size_t>(got);
    if (got <= 0 || c->drained >= kDrainBytes) break;
  }
  g_source_unref(c->drain);
  c->drain = nullptr;
  c->owner->finishRefusal(*c);  // forgets c
  return G_SOURCE_REMOVE;
}

void BoundedListener::finishRefusal(Connection& c) {
  if (c.timer != 0) {
    g_source_remove(c.timer);
    c.timer = 0;
  }
  if (c.drain != nullptr) {
    g_source_destroy(c.drain);
    g_source_unref(c.drain);
    c.drain = nullptr;
  }
  GSocketConnection* stream = c.stream;
  GIOStream* stolen = c.stolen;
  c.stolen = nullptr;
  g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
  if (stolen != nullptr) g_object_unref(stolen);
  g_object_unref(stream);  // the last reference: onStreamGone forgets c
}

void BoundedListener::onStreamGone(gpointer data, GObject*) {
  auto* c = static_cast<Connection*>(data);
  c->stream = nullptr;
  c->owner->forget(*c);
}

void BoundedListener::forget(Connection& c) {
  if (c.timer != 0) g_source_remove(c.timer);
  if (c.drain != nullptr) {
    g_source_destroy(c.drain);
    g_source_unref(c.drain);
  }
  detachMessage(c);
  auto peer = byPeer_.find(c.peer);
  if (peer != byPeer_.end() && peer->second == c.id) byPeer_.erase(peer);
  connections_.erase(c.id);  // frees c
  // A descriptor and a place are free again.
  resume();
}

}  // namespace kitbackend
