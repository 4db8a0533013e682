// How the window is drawn when the machine has no GPU.
#pragma once

namespace orvelle::gtk {

// Without a GPU, GL is drawn in software (Mesa's llvmpipe), and drawing with it costs memory for
// nothing anyone sees: WebKit's compositing buffers cost about 100 MiB more than drawing without
// (and GTK 4's GL renderer as much again against its Cairo renderer). Without a DRM render node
// (or NVIDIA's own device) there is no GPU to draw with.
bool drawsInSoftware();

}  // namespace orvelle::gtk
