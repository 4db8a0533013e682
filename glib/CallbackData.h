// Data a C callback of GLib or of a library built on it carries: a value (a std::function, a
// small struct) moved to the heap for the callback, and deleted by the destroy notification the
// library calls when it lets the callback go, whether it ran or not.
#pragma once

#include <glib-object.h>

#include <utility>

namespace orvelle {

template <class T>
struct CallbackData {
  // The data pointer to hand over together with destroy() or destroyClosure().
  static gpointer make(T value) { return new T(std::move(value)); }
  static T& of(gpointer data) { return *static_cast<T*>(data); }
  // For GDestroyNotify.
  static void destroy(gpointer data) { delete static_cast<T*>(data); }
  // For GClosureNotify (g_signal_connect_data).
  static void destroyClosure(gpointer data, GClosure*) { delete static_cast<T*>(data); }
};

}  // namespace orvelle
