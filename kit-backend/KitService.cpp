/*
 * Answers HTTP requests on a loopback port with a web page and its assets, a JSON list of paired
 * kits and a byte count for uploads. The constructor registers two handlers on one SoupServer and
 * then listens. onEarly runs once a request's headers are in and prepares a POST to /upload, whose
 * chunks are then added to a counter kept on the message. onRequest runs after the body, checks
 * the Host header and picks a serve method by path. Uploads depend on that order, because
 * serveUpload reads what the earlier steps counted.
 */
#include "kit-backend/KitService.h"

#include <string_view>

#include "kit-backend/PairedKits.h"

namespace kitbackend {
namespace {

// Uploads are only counted; the limit keeps the answer honest for what a kit would accept.
constexpr goffset kMaxUploadBytes = 10 * 1024 * 1024;
// Shared by onEarly and serveUpload, so an oversized upload gets the same answer whether its
// length was announced or counted.
constexpr const char* kTooLarge = "Upload too large (limit 10 MiB)\n";
// Key of the goffset that onEarly hangs on the message; countUploadChunk and serveUpload cast it
// back to that type.
constexpr const char* kUploadCount = "kit-backend-upload-count";

// The page loads nothing from elsewhere; say so, so that nothing can.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The text is copied into the response, so the caller's buffer need not outlive the call.
void respondText(SoupServerMessage* msg, guint status, std::string_view text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

// Connected after the counter is attached, so the lookup finds it. Chunks of 4096, 4096 and 100
// bytes leave it at 8292.
void countUploadChunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* count = static_cast<goffset*>(g_object_get_data(G_OBJECT(msg), kUploadCount));
  *count += static_cast<goffset>(g_bytes_get_size(chunk));
}

// Compares the method's text, not its pointer, and is case-sensitive.
bool isMethod(SoupServerMessage* msg, std::string_view method) {
  return method == soup_server_message_get_method(msg);
}

// Walks all the headers because a lookup by name yields a single value and would hide a repeat.
// Names are compared without case, so "host" and "Host" count as two.
int hostHeaderCount(SoupServerMessage* msg) {
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name = nullptr;
  const char* value = nullptr;
  int count = 0;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (g_ascii_strcasecmp(name, "Host") == 0) ++count;
  }
  return count;
}

}  // namespace

KitService::KitService(std::filesystem::path kits, GError** error) : kits_(std::move(kits)) {
  server_ = soup_server_new("server-header", "kit-backend", nullptr);
  // One handler for every path (libsoup answers 500 for a path that has only an early handler).
  soup_server_add_early_handler(server_, nullptr, &KitService::onEarly, this, nullptr);
  soup_server_add_handler(server_, nullptr, &KitService::onRequest, this, nullptr);
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error)) return;
  GSList* uris = soup_server_get_uris(server_);
  if (uris != nullptr)
    port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

// The handlers hold a bare pointer to this object, so the server is disconnected before the fields
// go away.
KitService::~KitService() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string KitService::origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Only requests addressed to this service by its own address are answered, so that a web site
// whose name is made to resolve to the loopback address cannot read the kit list.
bool KitService::fromOwnOrigin(SoupServerMessage* msg) const {
  const char* host =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  return host != nullptr && host == "127.0.0.1:" + std::to_string(port_);
}

// An upload's bytes are counted as they arrive and never kept, so no body, however large, is held
// in memory. One announcing a length over the limit is refused before its body is read.
void KitService::onEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                         gpointer) {
  if (std::string_view(path) != "/upload" || !isMethod(msg, SOUP_METHOD_POST)) return;
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  // The message owns the zeroed counter and frees it with g_free, so nothing is left behind when a
  // request ends early.
  g_object_set_data_full(G_OBJECT(msg), kUploadCount, g_new0(goffset, 1), g_free);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(countUploadChunk), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  // A chunked upload announces no length, so it passes here and is judged by its count in
  // serveUpload. An announced 10485760 bytes still passes, 10485761 does not.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > kMaxUploadBytes) {
    // With a status set this early, libsoup does not go on to call onRequest.
    respondText(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, kTooLarge);
  }
}

void KitService::onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                           gpointer data) {
  auto* self = static_cast<KitService*>(data);
  // With more than one Host header, which one names the address depends on who reads it.
  if (hostHeaderCount(msg) > 1) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "Bad request\n");
    return;
  }
  if (!self->fromOwnOrigin(msg)) {
    respondText(msg, SOUP_STATUS_MISDIRECTED_REQUEST, "Misdirected request\n");
    return;
  }
  std::string_view route = path;
  if (route == "/upload") {
    self->serveUpload(msg);
    return;
  }
  struct Asset {
    std::string_view route;
    const char* resource;
    const char* contentType;
  };
  // Routes match exactly, so "/app.js/" is not found. A null resource marks the route whose answer
  // serveKits builds per request.
  static constexpr Asset kAssets[] = {
      {"/", "/org/orvelle/kit-backend/index.html", "text/html; charset=utf-8"},
      {"/auth/login", "/org/orvelle/kit-backend/login.html", "text/html; charset=utf-8"},
      {"/app.js", "/org/orvelle/kit-backend/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "/org/orvelle/kit-backend/style.css", "text/css; charset=utf-8"},
      {"/kits.json", nullptr, nullptr},
  };
  for (const auto& asset : kAssets) {
    if (asset.route != route) continue;
    if (!isMethod(msg, SOUP_METHOD_GET) && !isMethod(msg, SOUP_METHOD_HEAD)) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                   "GET, HEAD");
      respondText(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed\n");
    } else if (asset.resource == nullptr) {
      self->serveKits(msg);
    } else {
      self->serveAsset(msg, asset.resource, asset.contentType);
    }
    return;
  }
  respondText(msg, SOUP_STATUS_NOT_FOUND, "Not found\n");
}

void KitService::serveAsset(SoupServerMessage* msg, const char* resource, const char* contentType) {
  GBytes* bytes = g_resources_lookup_data(resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    respondText(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Missing page\n");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  soup_message_headers_set_content_type(headers, contentType, nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  // The response body holds its own reference to the bytes, so this one can go.
  g_bytes_unref(bytes);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
}

void KitService::serveKits(SoupServerMessage* msg) {
  std::string json = pairedKitsJson(readPairedKits(kits_));
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(),
                                   json.size());
}

// Counts the bytes of an upload; nothing is kept.
void KitService::serveUpload(SoupServerMessage* msg) {
  if (!isMethod(msg, SOUP_METHOD_POST)) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "POST");
    respondText(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed\n");
    return;
  }
  auto* count = static_cast<goffset*>(g_object_get_data(G_OBJECT(msg), kUploadCount));
  // An empty body delivers no chunk, so the answer is {"bytes":0}.
  goffset length = count != nullptr ? *count : 0;
  if (length > kMaxUploadBytes) {
    respondText(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, kTooLarge);
    return;
  }
  std::string json = "{\"bytes\":" + std::to_string(length) + "}";
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(),
                                   json.size());
}

}  // namespace kitbackend
