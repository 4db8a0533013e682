#include "kit-backend/KitService.h"

#include <optional>
#include <string_view>

#include "kit-backend/PairedKits.h"

namespace kitbackend {
namespace {

// Uploads are only counted; the limit keeps the answer honest for what a kit would accept.
constexpr goffset kMaxUploadBytes = 10 * 1024 * 1024;
constexpr const char* kTooLarge = "Upload too large (limit 10 MiB)\n";
constexpr const char* kUploadCount = "kit-backend-upload-count";
constexpr const char* kUploadRoute = "/upload";
// Set on a request judge() let through; the handler serves no other.
constexpr const char* kJudged = "kit-backend-judged";

// The page loads nothing from elsewhere; say so, so that nothing can.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void respondText(SoupServerMessage* msg, guint status, std::string_view text) {
  soup_server_message_set_status(msg, status, reasonPhrase(status));
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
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

// A request's body is either a length or chunks; a length of 0 is no body.
bool carriesBody(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(headers) > 0;
    case SOUP_ENCODING_NONE:
      return false;
    default:
      return true;
  }
}

struct Asset {
  std::string_view route;
  const char* resource;
  const char* contentType;
};
constexpr Asset kAssets[] = {
    {"/", "/org/orvelle/kit-backend/index.html", "text/html; charset=utf-8"},
    {"/auth/login", "/org/orvelle/kit-backend/login.html", "text/html; charset=utf-8"},
    {"/app.js", "/org/orvelle/kit-backend/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "/org/orvelle/kit-backend/style.css", "text/css; charset=utf-8"},
    {"/kits.json", nullptr, nullptr},
};

const Asset* findAsset(std::string_view route) {
  for (const auto& asset : kAssets) {
    if (asset.route == route) return &asset;
  }
  return nullptr;
}

// The answer to a request that is not served.
struct Refusal {
  guint status;
  std::string text;
  const char* allow = nullptr;
};

}  // namespace

KitService::KitService(std::filesystem::path kits, GError** error) : kits_(std::move(kits)) {
  server_ = soup_server_new("server-header", "kit-backend", nullptr);
  soup_server_add_handler(server_, nullptr, &KitService::onRequest, this, nullptr);
  listener_ = std::make_unique<BoundedListener>(
      server_, [this](SoupServerMessage* msg) { judge(msg); },
      [this](SoupServerMessage* msg, GBytes* chunk) { countUpload(msg, chunk); }, error);
}

KitService::~KitService() {
  soup_server_disconnect(server_);
  listener_.reset();
  g_object_unref(server_);
}

std::string KitService::origin() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/";
}

// Only requests addressed to this service by its own address are answered, so that a web site
// whose name is made to resolve to the loopback address cannot read the kit list.
bool KitService::fromOwnOrigin(SoupServerMessage* msg) const {
  const char* host =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  return host != nullptr && host == "127.0.0.1:" + std::to_string(port());
}

// Decides on the headers alone, before any body is read. A request that is not served and
// carries a body is answered at once and its connection closed, so none of the body is read; an
// upload within the limit is counted as it arrives (no request body is ever kept).
void KitService::judge(SoupServerMessage* msg) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  std::optional<Refusal> refusal;
  std::string_view route = g_uri_get_path(soup_server_message_get_uri(msg));
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  bool body = carriesBody(msg);
  const Asset* asset = findAsset(route);
  if (guint status = soup_server_message_get_status(msg); status != 0) {
    // The server has refused it already (a path that climbs out of the root, for one).
    if (!body) return;
    refusal = Refusal{status, std::string(reasonPhrase(status)) + "\n"};
  } else if (hostHeaderCount(msg) > 1) {
    // With more than one Host header, which one names the address depends on who reads it.
    refusal = Refusal{SOUP_STATUS_BAD_REQUEST, "Bad request\n"};
  } else if (!fromOwnOrigin(msg)) {
    refusal = Refusal{SOUP_STATUS_MISDIRECTED_REQUEST, "Misdirected request\n"};
  } else if (route == kUploadRoute) {
    if (!isMethod(msg, SOUP_METHOD_POST)) {
      refusal = Refusal{SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed\n", "POST"};
    } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
               soup_message_headers_get_content_length(headers) > kMaxUploadBytes) {
      refusal = Refusal{SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, kTooLarge};
    }
  } else if (asset == nullptr) {
    refusal = Refusal{SOUP_STATUS_NOT_FOUND, "Not found\n"};
  } else if (!isMethod(msg, SOUP_METHOD_GET) && !isMethod(msg, SOUP_METHOD_HEAD)) {
    refusal = Refusal{SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed\n", "GET, HEAD"};
  } else if (body) {
    refusal = Refusal{SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "Request body not accepted\n"};
  }

  if (!refusal) {
    g_object_set_data(G_OBJECT(msg), kJudged, GINT_TO_POINTER(1));
    if (route == kUploadRoute)
      g_object_set_data_full(G_OBJECT(msg), kUploadCount, g_new0(goffset, 1), g_free);
    return;
  }
  if (body) {
    listener_->refuse(msg, refusal->status, refusal->text, refusal->allow);
    return;
  }
  // Nothing more to read: the server sends this answer instead of calling the handler.
  if (refusal->allow != nullptr)
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                 refusal->allow);
  respondText(msg, refusal->status, refusal->text);
}

// An upload that grows past the limit is answered as soon as it does, and the rest is not read.
void KitService::countUpload(SoupServerMessage* msg, GBytes* chunk) {
  auto* count = static_cast<goffset*>(g_object_get_data(G_OBJECT(msg), kUploadCount));
  if (count == nullptr) return;
  *count += static_cast<goffset>(g_bytes_get_size(chunk));
  if (*count > kMaxUploadBytes)
    listener_->refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, kTooLarge, nullptr);
}

// Only requests that judge() let through get here, with their whole body read (and not kept).
void KitService::onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                           gpointer data) {
  auto* self = static_cast<KitService*>(data);
  if (g_object_get_data(G_OBJECT(msg), kJudged) == nullptr) {
    g_warning("a request reached the handler without being judged");
    respondText(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Internal error\n");
    return;
  }
  std::string_view route = path;
  if (route == kUploadRoute) {
    self->serveUpload(msg);
    return;
  }
  const Asset* asset = findAsset(route);
  if (asset == nullptr) {
    respondText(msg, SOUP_STATUS_NOT_FOUND, "Not found\n");
  } else if (asset->resource == nullptr) {
    self->serveKits(msg);
  } else {
    self->serveAsset(msg, asset->resource, asset->contentType);
  }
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

// Answers the byte count of an upload within the limit; nothing of it was kept.
void KitService::serveUpload(SoupServerMessage* msg) {
  auto* count = static_cast<goffset*>(g_object_get_data(G_OBJECT(msg), kUploadCount));
  goffset length = count != nullptr ? *count : 0;
  std::string json = "{\"bytes\":" + std::to_string(length) + "}";
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(),
                                   json.size());
}

}  // namespace kitbackend
