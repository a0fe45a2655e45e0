// The tests' own Windows program. It appends what it received to
// "<its own path>.log", as Windows hands a command line to a program
// (CommandLineToArgvW): one "arg=" line per argument after its name, then
// "cwd=" and its current folder, in UTF-8. It exits with the number in
// "<its own path>.exit", or 0 when there is none. When "<its own path>.forward"
// names a program (UTF-8), it then runs that one with the same command line and
// output, and exits with its status: a real tool, recorded. With
// "<its own path>.sleep" it first stays running that many milliseconds.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size_t(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

// What follows the program's name on the command line, as it was written.
std::wstring argumentsOf(const wchar_t* line)
{
    const wchar_t* p = line;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        if (*p)
            ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t')
            ++p;
    }
    return p;
}

int forward(const std::wstring& program)
{
    std::wstring line = L"\"" + program + L"\"" + argumentsOf(GetCommandLineW());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 9;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return int(status);
}

}  // namespace

int wmain()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string record;
    for (int i = 1; i < argc; ++i)
        record += "arg=" + utf8(argv[i]) + "\n";
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    record += "cwd=" + utf8(cwd) + "\n";
    LocalFree(argv);

    if (FILE* log = _wfopen((std::wstring(self) + L".log").c_str(), L"ab")) {
        std::fwrite(record.data(), 1, record.size(), log);
        std::fclose(log);
    }
    if (FILE* sleep = _wfopen((std::wstring(self) + L".sleep").c_str(), L"rb")) {
        unsigned long ms = 0;
        if (std::fscanf(sleep, "%lu", &ms) == 1)
            Sleep(ms);
        std::fclose(sleep);
    }
    int status = 0;
    if (FILE* target = _wfopen((std::wstring(self) + L".forward").c_str(), L"rb")) {
        char path[MAX_PATH * 3] = {};
        const size_t read = std::fread(path, 1, sizeof path - 1, target);
        std::fclose(target);
        status = forward(wide(std::string(path, read)));
    }
    if (FILE* exit = _wfopen((std::wstring(self) + L".exit").c_str(), L"rb")) {
        if (std::fscanf(exit, "%d", &status) != 1)
            status = 0;
        std::fclose(exit);
    }
    return status;
}
