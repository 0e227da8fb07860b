#pragma once

// The shared window of the demo tools. Each demo is a stand-in for a real tool of the demo
// catalogue: it opens one small window that says it is a demo and shows its name, its
// version and the arguments it was started with, and does nothing else.
//
// For tests: when KITELANE_DEMO_REPORT names a file, the demo writes a JSON report there
// once its window is on screen ({"tool", "version", "args", "executable", "workingFolder"});
// with KITELANE_DEMO_CLOSE_AFTER_REPORT=1 it then closes.

#include <string>

namespace kl::demo {

struct DemoTool {
    std::string id;
    std::string name;
    std::string nameZh;
    std::string version;
    // One line on what the real tool would do.
    std::string purpose;
    std::string purposeZh;
};

// Shows the window and runs until it is closed. Answers the process's exit status.
int runDemoTool(const DemoTool& tool, int argc, char** argv);

}  // namespace kl::demo
