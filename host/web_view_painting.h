#pragma once

#include <webkit2/webkit2.h>

namespace kl::host {

// Gives the view the painting the hub's pages need: the web process paints each change into
// shared memory and the window draws only what changed, without compositing layers on the
// graphics card. The pages are plain documents with short colour fades; layers buy them
// nothing and cost much where the OpenGL driver is software (a virtual machine, a remote
// desktop): a first start compiles the driver's shaders (seconds), every frame is composed and
// copied whole, and the web process carries the driver (about 100 MiB). bench/floor_window
// paints the same way, so the start benchmark compares like with like.
inline void useDirectPainting(WebKitWebView* view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace kl::host
