// The service's HTTP side: the workbench page, the sign-in start, their assets, the list of
// paired kits and the upload endpoint, all served from one SoupServer on the main loop. Every
// request is judged on its headers, before any of its body is read: only an upload carries one,
// and it is counted as it arrives, never kept.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "kit-backend/BoundedListener.h"

namespace kitbackend {

class KitService {
 public:
  // Listens on 127.0.0.1 on a free port. On failure, `error` is set and `port()` is 0.
  KitService(std::filesystem::path kits, GError** error);
  ~KitService();
  KitService(const KitService&) = delete;
  KitService& operator=(const KitService&) = delete;

  uint16_t port() const { return listener_ != nullptr ? listener_->port() : 0; }
  // "http://127.0.0.1:PORT/".
  std::string origin() const;

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer self);
  void judge(SoupServerMessage* msg);
  void countUpload(SoupServerMessage* msg, GBytes* chunk);
  bool fromOwnOrigin(SoupServerMessage* msg) const;
  void serveAsset(SoupServerMessage* msg, const char* resource, const char* contentType);
  void serveKits(SoupServerMessage* msg);
  void serveUpload(SoupServerMessage* msg);

  std::filesystem::path kits_;
  SoupServer* server_ = nullptr;
  std::unique_ptr<BoundedListener> listener_;
};

}  // namespace kitbackend
