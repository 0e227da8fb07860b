#pragma once

// The window icon step: gives the main window the large logo as its icon. It never stops the
// start-up; a failure is one line on the standard error stream and the window keeps the
// icon it has.

#include <ostream>
#include <span>
#include <string>

#include "base/result.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWindow GtkWindow;

namespace kl::host {

// Decodes PNG bytes into 8-bit RGBA pixels (an image without alpha gets an opaque alpha
// channel). Fails with the decoder's error text. The caller owns the answered pixbuf.
Result<GdkPixbuf*, std::string> decodeIconImage(std::span<const unsigned char> png);

// Runs the step for `window` (nothing happens without a window): decodes `png` and sets it
// as the icon the window system shows for the window: at once when the window is realized,
// else once it has first drawn and the loop is idle (so that handing over the large image
// does not hold up the window's first appearance); the process keeps no copy of the image
// afterwards. Writes
// "读取 Kitelane Hub 窗口图标失败：{error}" when decoding fails and
// "设置 Kitelane Hub 窗口图标失败：{error}" when the window cannot take the icon.
void runWindowIconStep(GtkWindow* window, std::span<const unsigned char> png, std::ostream& errors);

// The second half of the step, for an image decoded elsewhere (the start decodes it on another
// thread while the web view is being made): sets `image` as the icon, or writes the line for
// its error. Takes the pixbuf's ownership.
void applyWindowIcon(GtkWindow* window, Result<GdkPixbuf*, std::string> image,
                     std::ostream& errors);

// Environment variable for tests: the bytes of the named file stand in for the embedded
// window icon, so that a test can start the app with a corrupt image. Not meant for users.
inline constexpr char kWindowIconOverrideVariable[] = "KITELANE_TEST_WINDOW_ICON";

}  // namespace kl::host
