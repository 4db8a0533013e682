// One signal handler on one object, owned: the handler is disconnected when the handle goes, or
// earlier by disconnect(). The object may go first (a widget destroyed by its window): the
// handle watches it weakly and then has nothing left to do.
#pragma once

#include <glib-object.h>

#include <utility>

namespace orvelle {

class SignalConnection {
 public:
  SignalConnection() = default;
  // Takes over handler `id` of `instance`, as g_signal_connect*() returned it.
  SignalConnection(gpointer instance, gulong id) : id_(id) {
    g_weak_ref_init(&instance_, instance);
  }
  ~SignalConnection() {
    disconnect();
    g_weak_ref_clear(&instance_);
  }
  SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      GObject* instance = G_OBJECT(g_weak_ref_get(&other.instance_));
      g_weak_ref_set(&instance_, instance);
      if (instance != nullptr) g_object_unref(instance);
      id_ = std::exchange(other.id_, 0);
      g_weak_ref_set(&other.instance_, nullptr);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void disconnect() {
    if (id_ == 0) return;
    if (GObject* instance = G_OBJECT(g_weak_ref_get(&instance_))) {
      g_signal_handler_disconnect(instance, id_);
      g_object_unref(instance);
    }
    id_ = 0;
    g_weak_ref_set(&instance_, nullptr);
  }

 private:
  GWeakRef instance_{};
  gulong id_ = 0;
};

// Connects `callback` with `data` to `signal` of `instance`, for as long as the handle lives.
inline SignalConnection connectSignal(gpointer instance, const char* signal, GCallback callback,
                                      gpointer data, GConnectFlags flags = G_CONNECT_DEFAULT) {
  return SignalConnection(instance,
                          g_signal_connect_data(instance, signal, callback, data, nullptr, flags));
}

}  // namespace orvelle
