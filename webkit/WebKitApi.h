// WebKit's UI-process API of the chosen toolkit: WebKitGTK 6.0 with GTK 4, WebKit2GTK 4.1 with
// GTK 3, whose header the build names (cmake/Toolkit.cmake). Both give the same types and calls
// for everything the view and the page channel use, except where the code says otherwise under
// ORVELLE_GTK3.
#pragma once

#include ORVELLE_WEBKIT_HEADER
