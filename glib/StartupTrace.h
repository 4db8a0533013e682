// Start-up tracing: where the time to the first page goes, as g_debug lines with the time since
// the first trace (G_MESSAGES_DEBUG=Orvelle shows them).
#pragma once

#include <glib.h>

namespace orvelle {

inline void traceStartup(const char* step) {
  static const gint64 first = g_get_monotonic_time();
  g_debug("start-up: %s at +%.1f ms (%.3f)", step,
          static_cast<double>(g_get_monotonic_time() - first) / 1000.0,
          static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC);
}

}  // namespace orvelle
