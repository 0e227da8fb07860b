// Demo stand-in for the receipt parsing tool of the demo catalogue.
#include "demo-tools/demo_tool.h"

int main(int argc, char** argv) {
    return kl::demo::runDemoTool({"receipt-parser", "Receipt Parser", "票据解析", KL_DEMO_VERSION,
                                  "pull amounts, dates and merchants out of receipt images",
                                  "从票据图片中提取金额、日期和商户"},
                                 argc, argv);
}
