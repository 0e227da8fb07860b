// A stand-in tool for the launcher tests. It records what it was started with into
// $KL_RECORDER_DIR/<its pid>: its own process id, its working folder, then each argument as
// "<length>:<bytes>\n", so that spaces, quotes, line breaks and empty arguments can be told
// apart. The record is written to a temporary name and renamed, so a reader sees it whole or
// not at all.
//
// On Windows the arguments are the ones CommandLineToArgvW finds in the command line, and a
// second list after a line "crt" holds the C runtime's own (wmain's argv); both are UTF-8.
// Started by the tests' batch tool, it records the arguments the batch file received instead
// (see wmain). With KL_RECORDER_SAY set, the tool also writes one line to its standard output
// and one to its standard error, so that a test can see where those lead.

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
// shellapi.h after windows.h.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

void addArgument(std::string& record, const std::string& arg) {
    record += std::to_string(arg.size()) + ":" + arg + "\n";
}

#ifdef _WIN32

std::string utf8(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

#endif

}  // namespace

#ifdef _WIN32
// The C runtime calls it by this unmangled name (linked with -municode).
extern "C" int wmain(int argc, wchar_t** argv);

extern "C" int wmain(int argc, wchar_t** argv) {
    const DWORD pid = ::GetCurrentProcessId();
    wchar_t cwd[32768];
    DWORD cwdLength = ::GetCurrentDirectoryW(32768, cwd);
    std::string record = "pid " + std::to_string(pid) + "\n";
    record += "cwd " + utf8(std::wstring(cwd, cwdLength).c_str()) + "\n";
    std::wstring name;

    const std::wstring batchCount = variable(L"KL_BATCH_ARG_COUNT");
    if (!batchCount.empty()) {
        // Started by the batch recorder of the tests, which hands over the arguments it
        // received as KL_BATCH_ARG_1 … KL_BATCH_ARG_<count> (a missing one is empty).
        name = variable(L"KL_BATCH_RECORD");
        for (int i = 1; i <= std::stoi(batchCount); ++i) {
            addArgument(record,
                        utf8(variable((L"KL_BATCH_ARG_" + std::to_wstring(i)).c_str()).c_str()));
        }
    } else {
        const std::wstring dir = variable(L"KL_RECORDER_DIR");
        if (dir.empty()) {
            return 2;
        }
        name = dir + L"\\" + std::to_wstring(pid);
        int count = 0;
        wchar_t** parsed = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        for (int i = 1; parsed != nullptr && i < count; ++i) {
            addArgument(record, utf8(parsed[i]));
        }
        ::LocalFree(parsed);
        record += "crt\n";
        for (int i = 1; i < argc; ++i) {
            addArgument(record, utf8(argv[i]));
        }
    }
    if (!variable(L"KL_RECORDER_SAY").empty()) {
        std::printf("standard output of %lu\n", static_cast<unsigned long>(pid));
        std::fprintf(stderr, "standard error of %lu\n", static_cast<unsigned long>(pid));
        std::fflush(stdout);
    }
    if (name.empty()) {
        return 2;
    }
    const std::wstring temporary = name + L".partial";
    std::FILE* out = ::_wfopen(temporary.c_str(), L"wb");
    if (out == nullptr) {
        return 3;
    }
    std::fwrite(record.data(), 1, record.size(), out);
    std::fclose(out);
    return ::MoveFileW(temporary.c_str(), name.c_str()) ? 0 : 4;
}
#else
int main(int argc, char** argv) {
    const char* dir = std::getenv("KL_RECORDER_DIR");
    if (dir == nullptr) {
        return 2;
    }
    std::string record = "pid " + std::to_string(::getpid()) + "\n";
    char cwd[4096];
    record += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "\n";
    for (int i = 1; i < argc; ++i) {
        addArgument(record, argv[i]);
    }
    std::string name = std::string(dir) + "/" + std::to_string(::getpid());
    std::string temporary = name + ".partial";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        return 3;
    }
    std::fwrite(record.data(), 1, record.size(), out);
    std::fclose(out);
    return std::rename(temporary.c_str(), name.c_str()) == 0 ? 0 : 4;
}
#endif
