#pragma once

// The hub process: sets up GTK, the loop, the host commands and the main window, runs the
// window icon step and the event loop, and ends when the main window is closed.

namespace kl::host {

// For tests of the real window, together with --automation: a program started with each
// opened attachment's file instead of the desktop's image viewer.
inline constexpr char kImageViewerOverrideVariable[] = "KITELANE_TEST_IMAGE_VIEWER";

// Exit code when the window system cannot be set up or the shell fails to run.
inline constexpr int kShellFailureExitCode = 101;

// Runs the hub. Answers 0 after the main window was closed. When the shell cannot be set
// up, writes "运行 Kitelane Hub 失败：{error}" to the standard error stream and answers 101.
int runApp(int argc, char** argv);

}  // namespace kl::host
