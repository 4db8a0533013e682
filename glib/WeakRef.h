// A weak reference to a GObject that can be moved (a GWeakRef itself must stay where it was
// made): it never keeps the object alive, and says whether it still lives.
#pragma once

#include <glib-object.h>

#include <utility>

#include "glib/GObjectPtr.h"

namespace orvelle {

template <class T = GObject>
class WeakRef {
 public:
  WeakRef() { g_weak_ref_init(&ref_, nullptr); }
  explicit WeakRef(gpointer object) { g_weak_ref_init(&ref_, object); }
  // The moved-from reference is left empty.
  WeakRef(WeakRef&& other) noexcept : WeakRef(other.get().get()) { other.reset(); }
  WeakRef& operator=(WeakRef&& other) noexcept {
    if (this != &other) {
      g_weak_ref_set(&ref_, other.get().get());
      other.reset();
    }
    return *this;
  }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;
  ~WeakRef() { g_weak_ref_clear(&ref_); }

  // The object, with a reference of the caller's own, while it lives; empty once it has gone.
  GObjectPtr<T> get() const { return GObjectPtr<T>(static_cast<T*>(g_weak_ref_get(&ref_))); }
  void reset() { g_weak_ref_set(&ref_, nullptr); }

 private:
  mutable GWeakRef ref_;
};

}  // namespace orvelle
