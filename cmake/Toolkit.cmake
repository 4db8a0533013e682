# The toolkit of the window, chosen when configuring: ORVELLE_TOOLKIT is gtk4 (GTK 4 with
# WebKitGTK 6.0), gtk3 (GTK 3 with WebKit2GTK 4.1) or auto. auto takes GTK 4 where it is 4.14 or
# newer and GTK 3 elsewhere: WebKitGTK 6.0 hands the page's accessible objects to the window's
# only through GtkAtSpiSocket, new in GTK 4.14, so with an older GTK 4 a screen reader finds
# nothing of the page; WebKit2GTK 4.1 hands them over through ATK's socket and plug.
#
# Defines ORVELLE_TOOLKIT_USED (gtk4 or gtk3), the interface library orvelle_toolkit (GTK and
# WebKit for the UI process, with ORVELLE_GTK3 set to 1 or 0) and orvelle_toolkit_web_process
# (WebKit's API for web process extensions).
set(ORVELLE_TOOLKIT "auto" CACHE STRING "Toolkit of the window: auto, gtk4 or gtk3")
set_property(CACHE ORVELLE_TOOLKIT PROPERTY STRINGS auto gtk4 gtk3)

set(ORVELLE_TOOLKIT_USED ${ORVELLE_TOOLKIT})
if(ORVELLE_TOOLKIT STREQUAL "auto")
  pkg_check_modules(ORVELLE_ACCESSIBLE_GTK4 QUIET gtk4>=4.14 webkitgtk-6.0)
  if(ORVELLE_ACCESSIBLE_GTK4_FOUND)
    set(ORVELLE_TOOLKIT_USED gtk4)
  else()
    set(ORVELLE_TOOLKIT_USED gtk3)
  endif()
elseif(NOT ORVELLE_TOOLKIT MATCHES "^(gtk4|gtk3)$")
  message(FATAL_ERROR "ORVELLE_TOOLKIT is auto, gtk4 or gtk3, not '${ORVELLE_TOOLKIT}'")
endif()

if(ORVELLE_TOOLKIT_USED STREQUAL "gtk3")
  pkg_check_modules(TOOLKIT_GTK REQUIRED IMPORTED_TARGET gtk+-3.0>=3.24)
  pkg_check_modules(TOOLKIT_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=2.40)
  pkg_check_modules(TOOLKIT_WEB_PROCESS REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
  set(toolkit_definitions ORVELLE_GTK3=1 GDK_VERSION_MIN_REQUIRED=GDK_VERSION_3_24)
  set(webkit_header "ORVELLE_WEBKIT_HEADER=<webkit2/webkit2.h>")
else()
  pkg_check_modules(TOOLKIT_GTK REQUIRED IMPORTED_TARGET gtk4>=4.8)
  pkg_check_modules(TOOLKIT_WEBKIT REQUIRED IMPORTED_TARGET webkitgtk-6.0)
  pkg_check_modules(TOOLKIT_WEB_PROCESS REQUIRED IMPORTED_TARGET
                    webkitgtk-web-process-extension-6.0)
  # Built against the oldest GTK the application supports, so newer headers add no deprecations.
  set(toolkit_definitions ORVELLE_GTK3=0 GDK_VERSION_MIN_REQUIRED=GDK_VERSION_4_8)
  set(webkit_header "ORVELLE_WEBKIT_HEADER=<webkit/webkit.h>")
endif()
set(ORVELLE_TOOLKIT_USED ${ORVELLE_TOOLKIT_USED} CACHE INTERNAL "The toolkit this build uses")
message(STATUS "Toolkit: ${ORVELLE_TOOLKIT_USED} (GTK ${TOOLKIT_GTK_VERSION}, WebKit ${TOOLKIT_WEBKIT_VERSION})")

add_library(orvelle_toolkit INTERFACE)
target_link_libraries(orvelle_toolkit INTERFACE PkgConfig::TOOLKIT_GTK PkgConfig::TOOLKIT_WEBKIT)
# The UI process's WebKit header is named by the build (webkit/WebKitApi.h includes it), so that
# no header of the application needs the toolkit switch.
target_compile_definitions(orvelle_toolkit INTERFACE ${toolkit_definitions} "${webkit_header}")

add_library(orvelle_toolkit_web_process INTERFACE)
target_link_libraries(orvelle_toolkit_web_process INTERFACE PkgConfig::TOOLKIT_WEB_PROCESS)
target_compile_definitions(orvelle_toolkit_web_process INTERFACE ${toolkit_definitions})
