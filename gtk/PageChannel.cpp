#include "gtk/PageChannel.h"

namespace orvelle::gtk {

// Placeholder until the web process extension lands: no reports arrive.
void preparePageChannel(WebKitWebContext*, const std::string&) {}
void connectPageChannel(WebKitWebView*, PageChannelEvents) {}

}  // namespace orvelle::gtk
