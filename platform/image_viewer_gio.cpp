/*
 * Hands a file to another process, the desktop's default handler or a given program, and turns
 * GLib errors into failure strings.
 */
#include "platform/image_viewer_gio.h"

#include <gio/gio.h>

namespace kl {

Status<std::string> GioImageViewer::open(const std::filesystem::path& file) {
    GError* error = nullptr;
    // A relative path has no file URI and fails here, so `file` must be absolute.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string message = error != nullptr ? error->message : "the file has no URI";
        g_clear_error(&error);
        return fail(message);
    }
    gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        std::string message = error != nullptr ? error->message : "no viewer could be started";
        g_clear_error(&error);
        return fail(message);
    }
    return Ok{};
}

Status<std::string> ProgramImageViewer::open(const std::filesystem::path& file) {
    std::string program = m_program.string();
    std::string path = file.string();
    // Borrows the buffers of the two strings above, so they must outlive the spawn call.
    gchar* argv[] = {program.data(), path.data(), nullptr};
    GError* error = nullptr;
    // Without a search-path flag, a bare program name is not looked up in PATH.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
        std::string message = error != nullptr ? error->message : "the viewer could not start";
        g_clear_error(&error);
        return fail(message);
    }
    return Ok{};
}

}  // namespace kl
