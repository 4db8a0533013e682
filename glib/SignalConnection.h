// One signal handler on one object, owned: the handler is disconnected when the handle goes, or
// earlier by disconnect(). The object may go first (a widget destroyed by its window): the
// handle watches it weakly and then has nothing left to do.
#pragma once

#include <glib-object.h>

#include <utility>

#include "glib/GObjectPtr.h"
#include "glib/WeakRef.h"

namespace orvelle {

class SignalConnection {
 public:
  SignalConnection() = default;
  // Takes over handler `id` of `instance`, as g_signal_connect*() returned it.
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  ~SignalConnection() { disconnect(); }
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void disconnect() {
    if (id_ == 0) return;
    if (const GObjectPtr<GObject> instance = instance_.get())
      g_signal_handler_disconnect(instance.get(), id_);
    id_ = 0;
    instance_.reset();
  }

 private:
  WeakRef<> instance_;
  gulong id_ = 0;
};

// Connects `callback` with `data` to `signal` of `instance`, for as long as the handle lives.
inline SignalConnection connectSignal(gpointer instance, const char* signal, GCallback callback,
                                      gpointer data, GConnectFlags flags = G_CONNECT_DEFAULT) {
  return SignalConnection(instance,
                          g_signal_connect_data(instance, signal, callback, data, nullptr, flags));
}

}  // namespace orvelle
