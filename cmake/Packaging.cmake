# The Debian package, built with `cpack -G DEB` in the build folder. It holds what
# `cmake --install` lays out, under /usr: the application, its kit service and web process
# extension, and the desktop entry, metainfo and icons.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvelle)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Orvelle developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvelle starts the local kit service that comes with it, shows the service's workbench pages \
in its window and keeps the window on them, recognises dictation on the device for the \
workbench, and imports kit pairing files where the kit service finds them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # orvelle_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Orvelle developers <maintainers@orvelle.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries come from the binaries themselves; the data the application loads at run time does
# not, so it is named here: the on-device English speech model, and the image loader that reads
# the application's icons, which are SVG (GTK only recommends it; without it the window has no
# icon).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, librsvg2-common")
# Dictation records through a PulseAudio-compatible sound server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")

include(CPack)
