// WebKit's UI-process API of the chosen toolkit: WebKitGTK 6.0 with GTK 4, WebKit2GTK 4.1 with
// GTK 3. Both give the same types and calls for everything the view and the page channel use,
// except where the code says otherwise under ORVELLE_GTK3.
#pragma once

#if ORVELLE_GTK3
#include <webkit2/webkit2.h>
#else
#include <webkit/webkit.h>
#endif
