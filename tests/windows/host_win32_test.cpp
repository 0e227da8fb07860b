// Windows-only cases of the host commands, run under Wine: the I/O error text, the roaming
// folder, command lines that reach a real child process, batch files, names that Windows reads
// differently, inherited handles, and a state file replaced while another program holds it.

#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "base/unicode_text.h"
#include "host/environment.h"
#include "host/io_error.h"
#include "host/launcher.h"
#include "host/state_store.h"
#include "platform/text_win32.h"
#include "recorder_support.h"
#include "test_support.h"

namespace kl::host {
namespace {

namespace fs = std::filesystem;
using testing::argRecorder;
using testing::environmentWithDataHome;
using testing::readBytes;
using testing::setProcessVariable;
using testing::TempFolder;
using testing::waitForRecording;
using testing::writeBytes;

// Waits (at most 20 s) until the process `pid` has ended; true when it is gone.
bool waitForExit(std::uint32_t pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;  // already gone
    }
    DWORD result = ::WaitForSingleObject(process, 20000);
    ::CloseHandle(process);
    return result == WAIT_OBJECT_0;
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(pathText(entry.path().filename()));
    }
    return names;
}

TEST(WindowsIoErrorText, IsTheSystemsMessageWithoutItsLineBreakThenTheCode) {
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                     ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT}) {
        const std::string text = ioErrorText(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        const std::string description = text.substr(0, text.size() - suffix.size());
        EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(description.back(), ' ') << text;
        EXPECT_NE(description, "Unknown error") << "the system describes error " << code;
        EXPECT_TRUE(isValidUtf8(text));
    }
    // A code the system has no message for.
    EXPECT_EQ(ioErrorText(0x2AAAAAAA), "Unknown error (os error 715827882)");
}

TEST(WindowsHubDataFolder, IsTheRoamingFolderJoinedWithTheHubsName) {
    // The process environment asks the shell for the known folder; Windows also puts that
    // folder into %APPDATA%, which gives an answer to compare with.
    auto fromSystem = hubDataFolder(processEnvironment());
    ASSERT_TRUE(fromSystem.ok()) << fromSystem.error();
    std::optional<std::string> appData = processEnvironment()("APPDATA");
    ASSERT_TRUE(appData.has_value());
    EXPECT_EQ(pathText(*fromSystem), *appData + "\\com.kitelane.hub");

    // A fixed table stands in for the system through its APPDATA, which must be absolute.
    struct Case {
        std::map<std::string, std::string> variables;
        std::string folder;  // empty: "unknown path"
    };
    const Case cases[] = {
        {{{"APPDATA", "C:\\Users\\ada\\AppData\\Roaming"}},
         "C:\\Users\\ada\\AppData\\Roaming\\com.kitelane.hub"},
        {{{"APPDATA", "\\\\server\\profiles\\ada"}}, "\\\\server\\profiles\\ada\\com.kitelane.hub"},
        {{{"APPDATA", "c:/forward/slashes"}}, "c:/forward/slashes\\com.kitelane.hub"},
        {{{"APPDATA", "D:\\漫游 数据"}}, "D:\\漫游 数据\\com.kitelane.hub"},
        {{{"APPDATA", "C:relative"}}, ""},
        {{{"APPDATA", "C:"}}, ""},
        {{{"APPDATA", "\\no-drive"}}, ""},
        {{{"APPDATA", "AppData"}}, ""},
        {{{"APPDATA", ""}}, ""},
        {{{"XDG_DATA_HOME", "C:\\xdg"}, {"HOME", "C:\\home"}}, ""},  // not read on Windows
    };
    for (const Case& c : cases) {
        auto folder = hubDataFolder(fixedEnvironment(c.variables));
        EXPECT_EQ(folder.ok() ? pathText(*folder) : folder.error(),
                  c.folder.empty() ? "unknown path" : c.folder);
    }
}

TEST(WindowsEnvironment, VariablesArriveAsUtf8AndALoneSurrogateIsNotText) {
    const Environment env = processEnvironment();
    ::SetEnvironmentVariableW(L"KL_TEST_VALUE", L"\u4E2D\u6587 value \U0001F600");
    EXPECT_EQ(env("KL_TEST_VALUE"), "中文 value 😀");

    const std::wstring longValue(20000, L'x');  // more than the first buffer holds
    ::SetEnvironmentVariableW(L"KL_TEST_VALUE", longValue.c_str());
    EXPECT_EQ(env("KL_TEST_VALUE"), std::string(20000, 'x'));

    // Windows allows a surrogate without its partner; the launcher passes such an override
    // over because it is not valid Unicode text.
    ::SetEnvironmentVariableW(L"KL_TEST_VALUE", L"C:\\tool\xD800.exe");
    std::optional<std::string> lone = env("KL_TEST_VALUE");
    ASSERT_TRUE(lone.has_value());
    EXPECT_FALSE(isValidUtf8(*lone));

    ::SetEnvironmentVariableW(L"KL_TEST_VALUE", nullptr);
    EXPECT_EQ(env("KL_TEST_VALUE"), std::nullopt);
}

class WindowsLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(records);
        setProcessVariable("KL_RECORDER_DIR", pathText(records));
    }

    Environment env(std::map<std::string, std::string> extra = {}) {
        return environmentWithDataHome(temp.path() / "data", std::move(extra));
    }

    // Writes a batch tool at `relative` under the hub data folder. It hands each argument it
    // receives (%~1, %~2, …: the argument without the quotes around it) to the recorder
    // through the environment, which records them into the file named by KL_BATCH_RECORD.
    // Delayed expansion is off and every value is set inside quotes, so the script itself
    // acts on no character of an argument.
    void installBatchRecorder(const fs::path& relative) {
        fs::create_directories((hub / relative).parent_path());
        writeBytes(hub / relative,
                   "@echo off\r\n"
                   "setlocal DisableDelayedExpansion\r\n"
                   "set KL_BATCH_ARG_COUNT=0\r\n"
                   ":next\r\n"
                   "if [%1]==[] goto done\r\n"
                   "set /a KL_BATCH_ARG_COUNT+=1\r\n"
                   "set \"KL_BATCH_ARG_%KL_BATCH_ARG_COUNT%=%~1\"\r\n"
                   "shift\r\n"
                   "goto next\r\n"
                   ":done\r\n"
                   "\"%KL_RECORDER_EXE%\"\r\n");
        setProcessVariable("KL_RECORDER_EXE", pathText(argRecorder()));
    }

    // The arguments a batch recorder received, or nullopt when no record appeared in 20 s.
    static std::optional<std::vector<std::string>> batchRecording(const fs::path& record) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<testing::Recording> found;
        while (!(found = testing::readRecording(record))) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return found->args;
    }

    TempFolder temp;
    fs::path hub = temp.path() / "data" / "com.kitelane.hub";
    fs::path records = temp.path() / "records";
};

TEST_F(WindowsLauncher, QuotesAndBackslashesSurviveTheCommandLineOfARealProcess) {
    testing::placeProgram(argRecorder(), hub / "tools" / "ocr" / "ocr.exe");
    const std::vector<std::string> args = {
        "C:\\Program Files\\Kitelane\\",
        "\\\\server\\share\\",
        "ends with two\\\\",
        "say \"hi\" and \\\"escaped\\\"",
        "\"",
        "\\",
        "\\\"",
        "a\\\\\\\"b",
        "\"\"",
        "tab\there",
        "%PATH%",
        "a^b&c|d<e>f",
        "{\"json\": [1, \"two\"]}",
        "",
        "  ",
        "中文 路径\\",
    };
    auto launched = launchToolProcess("ocr", "ocr.exe", args, env());
    ASSERT_TRUE(launched.ok()) << launched.error();
    auto recording = waitForRecording(records, launched->pid);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->args, args) << "as CommandLineToArgvW splits the command line";
    ASSERT_TRUE(recording->runtimeArgs.has_value());
    EXPECT_EQ(*recording->runtimeArgs, args) << "as the C runtime splits the command line";
}

TEST_F(WindowsLauncher, TheToolInheritsStandardHandlesEnvironmentAndFolderAndNoHandleIsKept) {
    testing::placeProgram(argRecorder(), hub / "tools" / "ocr" / "ocr.exe");
    const fs::path output = temp.path() / "output.txt";
    const fs::path errors = temp.path() / "errors.txt";
    auto openForTool = [](const fs::path& file) {
        return ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = openForTool(output);
    HANDLE err = openForTool(errors);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    const fs::path workingFolder = temp.path() / pathFromText("工作 folder");
    fs::create_directories(workingFolder);

    HANDLE ownOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE ownErr = ::GetStdHandle(STD_ERROR_HANDLE);
    const fs::path ownFolder = fs::current_path();
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    fs::current_path(workingFolder);
    setProcessVariable("KL_RECORDER_SAY", "1");
    DWORD handlesBefore = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore);

    auto launched = launchToolProcess("ocr", "ocr.exe", {"x"}, env());

    DWORD handlesAfter = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter);
    setProcessVariable("KL_RECORDER_SAY", "");
    fs::current_path(ownFolder);
    ::SetStdHandle(STD_OUTPUT_HANDLE, ownOut);
    ::SetStdHandle(STD_ERROR_HANDLE, ownErr);

    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_EQ(handlesAfter, handlesBefore) << "the process and thread handles are closed";
    auto recording = waitForRecording(records, launched->pid);
    ASSERT_TRUE(recording.has_value()) << "KL_RECORDER_DIR reached the tool";
    EXPECT_EQ(recording->workingFolder, pathText(workingFolder));
    ASSERT_TRUE(waitForExit(launched->pid));
    ::CloseHandle(out);
    ::CloseHandle(err);
    const std::string pid = std::to_string(launched->pid);
    // The recorder writes in the C runtime's text mode, which ends a line with CR LF.
    EXPECT_EQ(readBytes(output), "standard output of " + pid + "\r\n");
    EXPECT_EQ(readBytes(errors), "standard error of " + pid + "\r\n");
}

TEST_F(WindowsLauncher, ABatchToolReceivesSafeArgumentsUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "",
        "a&b",
        "x | y",
        "<in> out",
        "^caret",
        "(paren)",
        "a;b,c=d",
        "!bang!",
        "中文",
        "trailing\\",
        "C:\\path with space\\",
        "& echo injected > " + pathText(temp.path() / "injected.txt"),
    };
    // The extension in any letter case, and an override whose name ends in a dot (which
    // Windows drops, so it still names the batch file).
    installBatchRecorder("tools/ocr/run.bat");
    installBatchRecorder("tools/ocr/UPPER.CMD");
    installBatchRecorder("tools/ocr/Mixed.Bat");
    struct Case {
        std::string entry;
        std::map<std::string, std::string> overrides;
    };
    const Case cases[] = {
        {"run.bat", {}},
        {"UPPER.CMD", {}},
        {"Mixed.Bat", {}},
        {"anything", {{"KITELANE_TOOL_EXE", pathText(hub / "tools" / "ocr" / "run.bat") + "."}}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        const fs::path record = temp.path() / ("batch-" + std::to_string(serial++) + ".txt");
        setProcessVariable("KL_BATCH_RECORD", pathText(record));
        auto launched = launchToolProcess("ocr", c.entry, args, env(c.overrides));
        ASSERT_TRUE(launched.ok()) << c.entry << ": " << launched.error();
        auto lines = batchRecording(record);
        ASSERT_TRUE(lines.has_value()) << c.entry << " did not run";
        EXPECT_EQ(*lines, args) << c.entry;
        EXPECT_TRUE(waitForExit(launched->pid));
    }
    EXPECT_FALSE(fs::exists(temp.path() / "injected.txt")) << "& inside quotes ran a command";
}

TEST_F(WindowsLauncher, ABatchToolRefusesArgumentsTheInterpreterWouldActOn) {
    installBatchRecorder("tools/ocr/run.bat");
    const fs::path record = temp.path() / "batch.txt";
    const fs::path injected = temp.path() / "injected.txt";
    setProcessVariable("KL_BATCH_RECORD", pathText(record));
    const std::vector<std::string> refused[] = {
        {"%PATH%"},
        {"100%"},
        {"line\nbreak"},
        {"carriage\rreturn"},
        {"x\" & echo injected > \"" + pathText(injected) + "\" & \""},
        {"\""},
        {"fine", "then a \"quote"},
    };
    for (const auto& args : refused) {
        auto launched = launchToolProcess("ocr", "run.bat", args, env());
        ASSERT_FALSE(launched.ok()) << args.back();
        EXPECT_EQ(launched.error(), "小工具进程启动失败：batch file arguments are invalid");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record)) << "nothing was started";
    EXPECT_FALSE(fs::exists(injected));
}

TEST_F(WindowsLauncher, NamesThatWindowsReadsDifferentlyFindNothing) {
    testing::placeProgram(argRecorder(), hub / "tools" / "good" / "tool.exe");
    testing::placeProgram(argRecorder(), hub / "tools" / "evil.exe");
    auto found = resolveToolEntry("good", "tool.exe", env());
    ASSERT_TRUE(found.ok()) << "the plain form is found: " << found.error();

    struct Case {
        std::string toolId;
        std::string entry;
    };
    const Case cases[] = {
        // Drive letters and roots.
        {"good", "C:\\windows\\system32\\cmd.exe"},
        {"good", "C:tool.exe"},
        {"good", "\\tool.exe"},
        {"good", "\\\\?\\C:\\tool.exe"},
        {"good", "\\\\server\\share\\tool.exe"},
        {"C:", "tool.exe"},
        {"c:good", "tool.exe"},
        // Backslashes that climb or join.
        {"good", "..\\evil.exe"},
        {"good", "sub\\..\\..\\evil.exe"},
        {"..\\tools\\good", "tool.exe"},
        {"good\\.", "tool.exe"},
        // Reserved device names, with or without an extension, in any letter case.
        {"good", "nul"},
        {"good", "NUL.exe"},
        {"good", "sub\\con"},
        {"good", "Com1.txt"},
        {"good", "lpt\u00B9"},
        {"good", "CONOUT$"},
        {"CON", "tool.exe"},
        {"aux.good", "tool.exe"},
        // Trailing dots and spaces, which Windows drops; a stream after a colon.
        {"good", "tool.exe."},
        {"good", "tool.exe. ."},
        {"good", "tool.exe::$DATA"},
        {"good.", "tool.exe"},
        {"good..", "tool.exe"},
        {"good ", "tool.exe"},
    };
    for (const Case& c : cases) {
        auto resolved = resolveToolEntry(c.toolId, c.entry, env());
        ASSERT_FALSE(resolved.ok()) << c.toolId << " / " << c.entry << " → " << *resolved;
        EXPECT_EQ(resolved.error(),
                  "没有找到小工具入口，请确认 " + c.toolId + " 已安装或设置本地调试环境变量。");
    }
}

// Another program that holds the state file open, as an editor or a virus scanner would.
class FileHolder {
public:
    FileHolder(const fs::path& file, const char* share) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE childOut = nullptr;
        HANDLE childIn = nullptr;
        ::CreatePipe(&m_out, &childOut, &inheritable, 0);
        ::CreatePipe(&childIn, &m_in, &inheritable, 0);
        ::SetHandleInformation(m_out, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(m_in, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childOut;
        fs::path holder = argRecorder().parent_path() / "kl_file_holder.exe";
        std::wstring line =
            L"\"" + holder.native() + L"\" \"" + file.native() + L"\" " + win32::widen(share);
        PROCESS_INFORMATION process{};
        if (::CreateProcessW(holder.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &process)) {
            ::CloseHandle(process.hThread);
            m_process = process.hProcess;
        }
        ::CloseHandle(childOut);
        ::CloseHandle(childIn);
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    ~FileHolder() {
        if (m_process != nullptr) {
            ::TerminateProcess(m_process, 1);
            ::CloseHandle(m_process);
        }
        ::CloseHandle(m_in);
        ::CloseHandle(m_out);
    }

    // The first line: "open", or "error N".
    std::string firstLine() {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (::ReadFile(m_out, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
            if (c != '\r') {
                line.push_back(c);
            }
        }
        return line;
    }

    // Lets the holder read through its handle and end; answers what it read.
    std::string readAndClose() {
        DWORD written = 0;
        ::WriteFile(m_in, "\n", 1, &written, nullptr);
        std::string rest;
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(m_out, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            rest.append(buffer, got);
        }
        ::WaitForSingleObject(m_process, 20000);
        return rest.rfind("content:", 0) == 0 ? rest.substr(8) : "?" + rest;
    }

private:
    HANDLE m_process = nullptr;
    HANDLE m_in = nullptr;
    HANDLE m_out = nullptr;
};

class WindowsStateFile : public ::testing::Test {
protected:
    TempFolder temp;
    Environment env = environmentWithDataHome(temp.path() / "data");
    fs::path folder = temp.path() / "data" / "com.kitelane.hub";
    fs::path file = folder / "local-state.json";
};

TEST_F(WindowsStateFile, AFileHeldOpenByAnotherProgramIsReplacedWholeOrNotAtAll) {
    // Windows replaces a file that another program has open only when that program shares
    // it for deletion, and then only with the POSIX rename semantics of newer releases;
    // Wine never does. Either way the write is whole or refused, the holder keeps reading
    // the document it opened, and nothing is left behind.
    struct Case {
        const char* share;
        bool mayBeReplaced;
    };
    for (const Case c : {Case{"read", false}, Case{"read-delete", true}}) {
        ASSERT_TRUE(writeLocalState("first", env).ok());
        {
            FileHolder holder(file, c.share);
            ASSERT_EQ(holder.firstLine(), "open") << c.share;

            auto written = writeLocalState("second", env);
            std::cout << "[ note ] held open for " << c.share << ", the write "
                      << (written.ok() ? std::string("replaced the file")
                                       : "was refused: " + written.error())
                      << "\n";
            if (!c.mayBeReplaced || !written.ok()) {
                ASSERT_FALSE(written.ok()) << c.share;
                EXPECT_EQ(written.error(), testing::systemErrorText(ERROR_ACCESS_DENIED));
                EXPECT_EQ(readBytes(file), "first");
            } else {
                EXPECT_EQ(readBytes(file), "second");
            }
            EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"local-state.json"});
            auto text = readLocalState(env);
            ASSERT_TRUE(text.ok() && text->has_value()) << (text.ok() ? "" : text.error());
            EXPECT_EQ(**text, written.ok() ? "second" : "first") << "reading works meanwhile";
            EXPECT_EQ(holder.readAndClose(), "first") << c.share;
        }
        ASSERT_TRUE(writeLocalState("third", env).ok()) << "once the holder is gone";
        EXPECT_EQ(readBytes(file), "third");
    }
}

TEST_F(WindowsStateFile, AReadOnlyFileIsNotReplaced) {
    if (testing::runningUnderWine()) {
        // Wine keeps the read-only attribute as permission bits, which a rename ignores.
        GTEST_SKIP() << "Wine replaces a read-only file; this case needs Windows";
    }
    ASSERT_TRUE(writeLocalState("first", env).ok());
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    auto written = writeLocalState("second", env);
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), testing::systemErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readBytes(file), "first");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"local-state.json"});
}

TEST_F(WindowsStateFile, FolderNamesBeyondTheCodePageWork) {
    const fs::path dataHome = temp.path() / pathFromText("漫游 数据 😀");
    Environment unicode = environmentWithDataHome(dataHome);
    ASSERT_TRUE(writeLocalState("{\"v\":1}", unicode).ok());
    EXPECT_EQ(readBytes(dataHome / "com.kitelane.hub" / "local-state.json"), "{\"v\":1}");
    auto text = readLocalState(unicode);
    ASSERT_TRUE(text.ok() && text->has_value());
    EXPECT_EQ(**text, "{\"v\":1}");
}

}  // namespace
}  // namespace kl::host
