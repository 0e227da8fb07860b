// Demo stand-in for the screenshot text recognition tool of the demo catalogue.
#include "demo-tools/demo_tool.h"

int main(int argc, char** argv) {
    return kl::demo::runDemoTool({"screenshot-ocr", "Screenshot OCR", "截图识字", KL_DEMO_VERSION,
                                  "recognise the text in a selected area of the screen and copy it",
                                  "识别屏幕选定区域中的文字并复制"},
                                 argc, argv);
}
