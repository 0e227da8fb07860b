#pragma once

#include <webkit2/webkit2.h>

namespace kl::host {

// Gives the view the painting the hub's pages need: the web process paints the page into
// shared memory that the window draws, without compositing layers drawn with OpenGL. The pages
// are plain documents with short colour fades; layers buy them nothing and cost much where the
// OpenGL driver is software (a virtual machine, a remote desktop): a first start compiled the
// driver's shaders for seconds, each frame took more processor time, and the driver's memory
// made the web process about 100 MiB larger. bench/floor_window paints the same way, so the
// start benchmark compares like with like.
inline void useDirectPainting(WebKitWebView* view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace kl::host
