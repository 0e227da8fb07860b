/*
 * Opens one window that lists the command-line arguments the process received, and on request
 * records them in a JSON report. runDemoTool copies the arguments into a Shown on its stack,
 * builds the widgets and enters the GTK main loop. The first map event then reaches onMapped,
 * which writes the report from that same Shown, so a report means the window was really displayed.
 * Closing the window, or an environment switch, ends the loop and the process returns 0.
 */
#include "demo-tools/demo_tool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "base/json.h"

// In sanitizer builds: the toolkit and the font library keep caches for the life of the
// process on purpose; they are not the demo's leaks.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions();
// The leak checker looks this function up by its unmangled name, hence extern "C". Patterns match
// as substrings, so "libpango" also covers libpangocairo.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\nleak:libpango\nleak:libcairo.so\n";
}
#endif

namespace kl::demo {

namespace {

// Handed to the GTK signal as a raw pointer and borrows the tool, so both must live until gtk_main
// returns.
struct Shown {
    const DemoTool* tool;
    std::vector<std::string> args;
    // A window can be mapped more than once, for example after being hidden; this keeps the report
    // to the first time.
    bool reported = false;
};

// Gives an empty string when the link cannot be read, so the report is still written.
std::string executablePath() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

// Written beside the target and renamed into place, so a reader never sees half a report.
void writeReport(const Shown& shown) {
    const char* target = std::getenv("KITELANE_DEMO_REPORT");
    if (target == nullptr || *target == '\0') {
        return;
    }
    // With an error code current_path does not throw; an exception here would have to unwind
    // through GTK's C frames.
    std::error_code error;
    Json report{{"tool", shown.tool->id},
                {"version", shown.tool->version},
                {"args", shown.args},
                {"executable", executablePath()},
                {"workingFolder", std::filesystem::current_path(error).string()}};
    std::string partial = std::string(target) + ".partial";
    {
        // The inner scope closes and flushes the stream before the rename below.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << toJsonText(report) << "\n";
    }
    std::rename(partial.c_str(), target);
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    if (!shown->reported) {
        shown->reported = true;
        writeReport(*shown);
        const char* close = std::getenv("KITELANE_DEMO_CLOSE_AFTER_REPORT");
        // Checked even when no report was requested; only the exact value "1" quits.
        if (close != nullptr && std::string(close) == "1") {
            gtk_main_quit();
        }
    }
    // FALSE lets GTK go on handling the event.
    return FALSE;
}

GtkWidget* label(const std::string& text, bool selectable = false) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_selectable(GTK_LABEL(widget), selectable ? TRUE : FALSE);
    return widget;
}

// The quotes make an empty argument or outer spaces visible.
std::string shownArgument(const std::string& arg) {
    std::string text = "\u201c" + arg + "\u201d";
    return text;
}

}  // namespace

int runDemoTool(const DemoTool& tool, int argc, char** argv) {
    Shown shown{&tool, {}};
    for (int i = 1; i < argc; ++i) {
        shown.args.emplace_back(argv[i]);
    }
    // The arguments are shown exactly as received, so the toolkit does not get to read them.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot open a window (no display)\n", tool.id.c_str());
        return 1;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string title = tool.name + " " + tool.version + " (demo)";
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 300);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Connected before the window is shown, or the first map event could be missed.
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), &shown);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkWidget* heading = gtk_label_new(nullptr);
    // Escapes "&" and "<" in the names, which would otherwise break the markup; the returned
    // string is ours to free.
    gchar* markup =
        g_markup_printf_escaped("<big><b>%s</b></big>  %s", tool.nameZh.c_str(), tool.name.c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(heading), 0.0F);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label("版本 Version " + tool.version), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box),
                       label("演示程序：Kitelane Hub 的示例工具，只显示它收到的启动参数。\n"
                             "Demo program: a sample tool for Kitelane Hub that only shows the "
                             "arguments it was started with."),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(box),
        label("真正的工具会：" + tool.purposeZh + "\nThe real tool would: " + tool.purpose), FALSE,
        FALSE, 0);

    gtk_box_pack_start(GTK_BOX(box), label("收到的参数 Arguments received:"), FALSE, FALSE, 6);
    if (shown.args.empty()) {
        gtk_box_pack_start(GTK_BOX(box), label("（无）(none)"), FALSE, FALSE, 0);
    }
    for (std::size_t i = 0; i < shown.args.size(); ++i) {
        gtk_box_pack_start(GTK_BOX(box),
                           label(std::to_string(i + 1) + ". " + shownArgument(shown.args[i]), true),
                           FALSE, FALSE, 0);
    }

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace kl::demo
