// Holds a file open for reading while a test does something to it, as another program would.
//
//   kl_file_holder.exe PATH read|read-delete
//
// Opens PATH for reading, sharing it for reading only ("read") or also for deletion and
// replacement ("read-delete"), and writes "open" (or "error N" and ends) to its standard
// output. Then it waits for a line on its standard input, reads the whole file through the
// handle it kept, writes "content:" with what it read, and ends.

#include <cstdio>
#include <string>

#include <windows.h>

// The C runtime calls it by this unmangled name (linked with -municode).
extern "C" int wmain(int argc, wchar_t** argv);

extern "C" int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        return 2;
    }
    DWORD share = FILE_SHARE_READ;
    if (std::wstring(argv[2]) == L"read-delete") {
        share |= FILE_SHARE_DELETE;
    }
    HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);

    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 3;
    }
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        content.append(buffer, got);
    }
    ::CloseHandle(file);
    std::printf("content:%s", content.c_str());
    std::fflush(stdout);
    return 0;
}
