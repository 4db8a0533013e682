// An owning handle of one GObject reference, for members: the reference is dropped when the
// handle goes. Locals use g_autoptr instead.
#pragma once

#include <glib-object.h>

#include <memory>

namespace orvelle {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace orvelle
