// The pure rules of the launcher: override names, which ids and entries may name a place in
// the tool folders, and how a Windows command line is written.

#include <gtest/gtest.h>

#include "host/launcher.h"
#include "host/launcher_windows_rules.h"

namespace kl::host {
namespace {

TEST(ToolEnvironmentName, MapsEachCodePointToOneCharacter) {
    struct Case {
        std::string id;
        std::string name;
    };
    // ASCII letters are upper-cased, digits stay, and the other characters shown become "_".
    // Different ids can therefore share a variable, as the first two do. The counting goes by code
    // point and not by byte: "é" takes two bytes in UTF-8 but adds one underscore between the
    // fixed parts, which gives three in a row.
    const Case cases[] = {
        {"screenshot-ocr", "KITELANE_TOOL_SCREENSHOT_OCR_EXE"},
        {"screenshot.ocr", "KITELANE_TOOL_SCREENSHOT_OCR_EXE"},
        {"Batch_Rename2", "KITELANE_TOOL_BATCH_RENAME2_EXE"},
        {"收据 解析", "KITELANE_TOOL_" + std::string(5, '_') + "_EXE"},  // five code points
        {" x ", "KITELANE_TOOL__X__EXE"},                                // the id is not trimmed
        {"é", "KITELANE_TOOL___EXE"},                                    // one code point, one "_"
        {"", "KITELANE_TOOL__EXE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toolEnvironmentName(c.id), c.name) << c.id;
    }
}

TEST(ToolFolderRules, OnlyPlainIdsAndContainedEntriesNameAPlace) {
    struct IdCase {
        std::string id;
        bool plain;
    };
    // Both slashes and the colon are refused whatever the host system, and so are the two names
    // that mean a folder, "." and "..". Three dots are an ordinary name under this rule. The last
    // id is built with an explicit length because a plain literal would end at its zero byte.
    const IdCase ids[] = {
        {"screenshot-ocr", true},
        {"a.b", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"..\\x", false},
        {"c:tool", false},
        {std::string("a\0b", 3), false},
    };
    for (const IdCase& c : ids) {
        EXPECT_EQ(isPlainToolId(c.id), c.plain) << testing::PrintToString(c.id);
    }

    struct EntryCase {
        std::string entry;
        bool contained;
    };
    // Unlike an id, an entry may have folders, with either slash between them. A segment that is
    // exactly ".." is refused wherever it stands: "bin/.." would still end inside the tool folder
    // but is turned down too. A leading slash and a drive prefix are refused because they leave
    // the folder at once.
    const EntryCase entries[] = {
        {"tool.exe", true},
        {"bin/tool", true},
        {"bin\\tool.exe", true},
        {"./tool", true},
        {"..tool", true},  // a name that merely starts with dots
        {"a/..b/c", true},
        {"", false},
        {"/usr/bin/tool", false},
        {"\\tool.exe", false},
        {"C:tool.exe", false},
        {"c:\\tools\\x.exe", false},
        {"..", false},
        {"../tool", false},
        {"bin/../../tool", false},
        {"bin\\..\\..\\tool", false},
        {"bin/..", false},
        {std::string("tool\0/../x", 10), false},
    };
    for (const EntryCase& c : entries) {
        EXPECT_EQ(isContainedEntry(c.entry), c.contained) << testing::PrintToString(c.entry);
    }
}

TEST(ToolFolderRules, WindowsOpensOnlyNamesThatStayAsWritten) {
    struct Case {
        std::string path;
        bool plain;
    };
    // Each segment is judged by itself, so a trailing dot or space counts in a folder name as
    // well. A single "." segment is accepted, while ".." and "..." are not. For device names, the
    // stem ends at the first dot and loses trailing spaces: "PRN.tar.gz" gives PRN and "aux .exe"
    // gives aux. The port names take one digit, superscripts included, so "com10" is an ordinary
    // name.
    const Case cases[] = {
        {"tool.exe", true},
        {"bin\\tool.exe", true},
        {"bin/sub/tool.exe", true},
        {"./tool.exe", true},
        {"...tool", true},
        {"console.exe", true},  // only the whole stem is a device
        {"com10", true},
        {"lpt", true},
        {"nul-tool.exe", true},
        {"工具.exe", true},
        {"tool.exe.", false},  // Windows drops trailing dots and spaces
        {"tool.exe ", false},
        {"bin./tool.exe", false},
        {"bin /tool.exe", false},
        {"..", false},
        {"...", false},
        {"C:tool.exe", false},  // a drive, or a stream after the name
        {"tool.exe::$DATA", false},
        {"tool?.exe", false},
        {"tool*", false},
        {"a<b", false},
        {"a|b", false},
        {"a\"b", false},
        {"tab\tname", false},
        {"NUL", false},  // devices, in any folder, case and with any extension
        {"nul.txt", false},
        {"bin\\Con", false},
        {"aux .exe", false},
        {"PRN.tar.gz", false},
        {"COM1", false},
        {"com0.log", false},
        {"LPT9", false},
        {"lpt\u00B9", false},
        {"COM\u00B3.txt", false},
        {"CONIN$", false},
        {"conout$.txt", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPlainWindowsRelativePath(c.path), c.plain) << c.path;
    }
}

// The C runtime's splitting of the arguments after the program name, written independently
// of the quoting so that the two check each other.
std::vector<std::string> splitLikeTheCRuntime(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        // Blanks between arguments are skipped first, so a line that ends in blanks does not yield
        // an extra empty argument.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            return args;
        }
        // The argument is stored even when no character was added to it, which is how a bare pair
        // of quotes becomes an empty string.
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // The run of backslashes is counted before anything is written, because its meaning
            // depends on the character after it.
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote, each pair of backslashes gives one, and an odd one left over
                // makes the quote literal. Three backslashes and a quote therefore yield one
                // backslash and a quote, while two and a quote yield one backslash and switch the
                // quoting.
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg.push_back('"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    arg.push_back(line[i]);
                    ++i;
                }
            }
        }
        args.push_back(arg);
    }
}

TEST(WindowsQuoting, WritesEachArgumentSoTheCRuntimeGivesItBack) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    // Inside the added quotes, backslashes are doubled only where a quote follows. For a,
    // backslash, quote, b, the one backslash becomes two and the quote gets its own, three in a
    // row. The trailing backslash of "C:\my dir\" is doubled because the closing quote comes next
    // and would otherwise be taken as literal text.
    const Case cases[] = {
        {"plain", "plain"},
        {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},  // backslashes alone need nothing
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // trailing backslash doubled before the quote
        {"a\\\"b", "\"a\\\\\\\"b\""},            // backslash before a quote: both escaped
        {"a\\\\b c", "\"a\\\\b c\""},            // backslashes not before a quote stay
        {"line\nbreak", "\"line\nbreak\""},
        {"中文 参数", "\"中文 参数\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
    }

    // Putting the arguments on one line also checks the gaps between them: an empty argument that
    // lost its quotes, or a closing quote that was swallowed, would shift those after it.
    std::vector<std::string> all;
    for (const Case& c : cases) {
        all.push_back(c.arg);
    }
    std::string line = windowsCommandLine("C:\\Tools\\app.exe", all);
    // The program path is quoted even though it has no blank. It is cut off before splitting
    // because the runtime reads the program name by other rules than the arguments.
    const std::string program = "\"C:\\Tools\\app.exe\" ";
    ASSERT_EQ(line.substr(0, program.size()), program);
    EXPECT_EQ(splitLikeTheCRuntime(line.substr(program.size())), all);
}

TEST(WindowsBatchFiles, AreRecognisedByExtensionInAnyCase) {
    struct Case {
        std::string path;
        bool batch;
    };
    // Trailing dots and spaces are ignored because Windows drops them when it opens the file, so
    // "run.bat . " would still start the batch file. The last extension of the last path part
    // decides: "run.bat.exe" and "dir.bat\tool" are not batch files.
    const Case cases[] = {
        {"run.bat", true},        {"RUN.BAT", true},      {"tool.Cmd", true},
        {"dir\\setup.cmd", true}, {"run.bat.", true},     {"run.bat . ", true},
        {"run.exe", false},       {"bat", false},         {"run.batch", false},
        {"dir.bat\\tool", false}, {"run.bat.exe", false}, {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWindowsBatchFile(c.path), c.batch) << c.path;
    }
}

TEST(WindowsBatchFiles, RunThroughTheInterpreterWithSafeArgumentsOnly) {
    const std::string cmd = "C:\\Windows\\System32\\cmd.exe";
    // The arguments cover both outcomes: "&" and "=" bring quotes although neither is a blank,
    // while the path ending in a backslash stays bare.
    auto line = windowsBatchCommandLine(cmd, "C:\\Tools\\run.bat",
                                        {"plain", "two words", "", "a&b", "x=y", "C:\\dir\\"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line,
              "\"C:\\Windows\\System32\\cmd.exe\" /d /e:ON /v:OFF /s /c "
              "\"\"C:\\Tools\\run.bat\" plain \"two words\" \"\" \"a&b\" \"x=y\" C:\\dir\\\"");

    // Quoting can't protect these from cmd: a percent sign is expanded inside quotes too, and a
    // line break ends the command. A single percent sign is enough for a refusal.
    const std::vector<std::string> refused = {"say \"hi\"", "%PATH%", "50%",
                                              "a\r\nb",     "a\nb",   std::string("a\0b", 3)};
    for (const std::string& arg : refused) {
        // The refused text comes second, so checking just the first argument would not pass.
        auto result = windowsBatchCommandLine(cmd, "C:\\Tools\\run.bat", {"ok", arg});
        ASSERT_FALSE(result.ok()) << testing::PrintToString(arg);
        EXPECT_EQ(result.error(), "batch file arguments are invalid");
    }
    // The script path falls under the same rule, even when there are no arguments.
    auto badScript = windowsBatchCommandLine(cmd, "C:\\100%\\run.bat", {});
    ASSERT_FALSE(badScript.ok());
    EXPECT_EQ(badScript.error(), "batch file arguments are invalid");
}

}  // namespace
}  // namespace kl::host
