// The service's HTTP side: the workbench page, the sign-in start, their assets, the list of
// paired kits and the upload endpoint, all served from one SoupServer on the main loop.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kitbackend {

class KitService {
 public:
  // Listens on 127.0.0.1 on a free port. On failure, `error` is set and `port()` is 0.
  KitService(std::filesystem::path kits, GError** error);
  ~KitService();
  KitService(const KitService&) = delete;
  KitService& operator=(const KitService&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/".
  std::string origin() const;

 private:
  static void onEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer self);
  bool fromOwnOrigin(SoupServerMessage* msg) const;
  void serveAsset(SoupServerMessage* msg, const char* resource, const char* contentType);
  void serveKits(SoupServerMessage* msg);
  void serveUpload(SoupServerMessage* msg);

  std::filesystem::path kits_;
  SoupServer* server_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace kitbackend
