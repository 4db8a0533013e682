// The service's listening socket and the bounds SoupServer does not keep by itself. The listener
// accepts connections on 127.0.0.1 and hands each to the server, one request per connection, and
// keeps every local process from holding the service: at most kMaxConnections at once (the rest
// wait in the kernel's queue), a request's headers complete within a few seconds of its connection
// being accepted, no stall in its body or its answer longer than a few seconds more, and when the
// process has run out of file descriptors it pauses accepting briefly and tries again, so it serves
// again as soon as descriptors are free.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kitbackend {

// The reason phrase of an HTTP status (older libsoup knows none for 421).
const char* reasonPhrase(guint status);

class BoundedListener {
 public:
  static constexpr size_t kMaxConnections = 128;

  // Called when a request's headers have arrived, before any of its body is read.
  using HeadersHook = std::function<void(SoupServerMessage*)>;
  // Called for each piece of a request's body as it arrives.
  using ChunkHook = std::function<void(SoupServerMessage*, GBytes*)>;

  // Listens on 127.0.0.1 on a free port. On failure, `error` is set and `port()` is 0.
  BoundedListener(SoupServer* server, HeadersHook onHeaders, ChunkHook onChunk, GError** error);
  ~BoundedListener();
  BoundedListener(const BoundedListener&) = delete;
  BoundedListener& operator=(const BoundedListener&) = delete;

  uint16_t port() const { return port_; }

  // Answers `msg` with `status` and `text` (and an Allow header when `allow` is given) and closes
  // its connection without reading any more of its body. Call it only from the hooks; `msg` must
  // not be used afterwards.
  void refuse(SoupServerMessage* msg, guint status, std::string_view text, const char* allow);

 private:
  struct Connection;

  static gboolean onIncoming(GSocket*, GIOCondition, gpointer self);
  static gboolean onRetry(gpointer self);
  static void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void onGotHeaders(SoupServerMessage* msg, gpointer connection);
  static void onGotChunk(SoupServerMessage* msg, GBytes* chunk, gpointer connection);
  static void onWroteData(SoupServerMessage* msg, guint size, gpointer connection);
  static void onStreamGone(gpointer connection, GObject* stream);
  static gboolean onTimer(gpointer connection);
  static gboolean onDrain(GSocket*, GIOCondition, gpointer connection);

  bool acceptPending();
  void admit(GSocket* socket);
  void resume();
  void arm(Connection& connection, guint milliseconds);
  void shutDown(Connection& connection);
  void finishRefusal(Connection& connection);
  void detachMessage(Connection& connection);
  void forget(Connection& connection);

  SoupServer* server_;
  HeadersHook onHeaders_;
  ChunkHook onChunk_;
  GSocket* socket_ = nullptr;
  uint16_t port_ = 0;
  gulong requestStarted_ = 0;
  GSource* incoming_ = nullptr;  // attached while accepting
  guint retry_ = 0;              // the pause after running out of descriptors
  gint64 lastWarning_ = 0;       // when accepting last failed with a warning (monotonic µs)
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::string, uint64_t> byPeer_;
};

}  // namespace kitbackend
