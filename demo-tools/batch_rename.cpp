// Demo stand-in for the batch file renaming tool of the demo catalogue.
#include "demo-tools/demo_tool.h"

int main(int argc, char** argv) {
    return kl::demo::runDemoTool({"batch-rename", "Batch Rename", "批量重命名", KL_DEMO_VERSION,
                                  "rename every file in a folder by rule, with a preview",
                                  "按规则批量重命名文件夹中的文件，并先预览"},
                                 argc, argv);
}
