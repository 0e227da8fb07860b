// Starting a tool on Windows with CreateProcessW, and whether a path exists.
//
// The command line is written by the Microsoft C runtime's rules, so the tool's own parsing
// (the C runtime's, or CommandLineToArgvW) gives back each argument unchanged. A batch file is
// never handed to CreateProcessW itself, which would run it through the command interpreter
// with a command line the interpreter re-reads by rules of its own: the hub starts cmd.exe
// from the system folder explicitly, with every argument checked and quoted for it.
//
// The tool inherits the hub's environment and working folder. When the hub has standard
// handles (its output redirected, say), the tool gets them and nothing else of the hub's: the
// handles are passed through an explicit inheritance list. A hub without standard handles (a
// GUI process started normally) lets a console tool open a console of its own. The process
// and thread handles are closed at once: the hub keeps nothing of the tool.

#include <array>
#include <memory>
#include <vector>

#include <windows.h>

#include "host/io_error.h"
#include "host/launcher.h"
#include "host/launcher_windows_rules.h"
#include "platform/text_win32.h"

namespace kl::host {

namespace {

std::string lastErrorText() {
    return ioErrorText(static_cast<int>(::GetLastError()));
}

// cmd.exe of the system folder; never %ComSpec%, which anything in the environment may set.
Result<std::string, std::string> commandInterpreter() {
    std::wstring folder(MAX_PATH, L'\0');
    UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0) {
        return fail(lastErrorText());
    }
    if (length >= folder.size()) {
        folder.resize(length);
        length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
        if (length == 0 || length >= folder.size()) {
            return fail(lastErrorText());
        }
    }
    folder.resize(length);
    return win32::narrow(folder) + "\\cmd.exe";
}

bool isUsableHandle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Inheritable copies of the hub's standard handles, closed when this goes.
class InheritedStandardHandles {
public:
    InheritedStandardHandles() {
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (std::size_t i = 0; i < 3; ++i) {
            HANDLE own = ::GetStdHandle(which[i]);
            if (!isUsableHandle(own)) {
                continue;
            }
            HANDLE copy = nullptr;
            if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                                  DUPLICATE_SAME_ACCESS)) {
                m_handles[i] = copy;
                m_list.push_back(copy);
            }
        }
    }
    InheritedStandardHandles(const InheritedStandardHandles&) = delete;
    InheritedStandardHandles& operator=(const InheritedStandardHandles&) = delete;
    ~InheritedStandardHandles() {
        for (HANDLE handle : m_list) {
            ::CloseHandle(handle);
        }
    }

    bool any() const { return !m_list.empty(); }
    HANDLE input() const { return m_handles[0]; }
    HANDLE output() const { return m_handles[1]; }
    HANDLE error() const { return m_handles[2]; }
    std::vector<HANDLE>& list() { return m_list; }

private:
    std::array<HANDLE, 3> m_handles{};
    std::vector<HANDLE> m_list;
};

// A process attribute list naming the only handles the tool inherits.
class HandleListAttribute {
public:
    explicit HandleListAttribute(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage = std::make_unique<char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            m_error = ::GetLastError();
            return;
        }
        m_list = list;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            m_error = ::GetLastError();
        }
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;
    ~HandleListAttribute() {
        if (m_list != nullptr) {
            ::DeleteProcThreadAttributeList(m_list);
        }
    }

    DWORD error() const { return m_error; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

private:
    std::unique_ptr<char[]> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
    DWORD m_error = ERROR_SUCCESS;
};

}  // namespace

bool pathExists(const std::string& path) {
    return ::GetFileAttributesW(win32::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool namesStayAsWritten(std::string_view path) {
    return isPlainWindowsRelativePath(path);
}

Result<std::uint32_t, std::string> startDetachedProcess(const std::string& path,
                                                        const std::vector<std::string>& args) {
    std::string application = path;
    std::string commandLine;
    if (isWindowsBatchFile(path)) {
        auto interpreter = commandInterpreter();
        if (!interpreter) {
            return fail(std::move(interpreter).error());
        }
        auto line = windowsBatchCommandLine(*interpreter, path, args);
        if (!line) {
            return fail(std::move(line).error());
        }
        application = std::move(interpreter).value();
        commandLine = std::move(line).value();
    } else {
        commandLine = windowsCommandLine(path, args);
    }
    const std::wstring wideApplication = win32::widen(application);
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring wideCommandLine = win32::widen(commandLine);

    InheritedStandardHandles standard;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    DWORD flags = 0;
    BOOL inherit = FALSE;
    std::unique_ptr<HandleListAttribute> onlyThese;
    if (standard.any()) {
        onlyThese = std::make_unique<HandleListAttribute>(standard.list());
        if (onlyThese->error() != ERROR_SUCCESS) {
            return fail(ioErrorText(static_cast<int>(onlyThese->error())));
        }
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard.input();
        startup.StartupInfo.hStdOutput = standard.output();
        startup.StartupInfo.hStdError = standard.error();
        startup.lpAttributeList = onlyThese->get();
        // The only flag: it says that the start-up information carries the handle list.
        flags = EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }

    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(wideApplication.c_str(), wideCommandLine.data(), nullptr, nullptr,
                          inherit, flags, nullptr, nullptr, &startup.StartupInfo, &process)) {
        return fail(lastErrorText());
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<std::uint32_t>(process.dwProcessId);
}

}  // namespace kl::host
