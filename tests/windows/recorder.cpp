// The tests' own Windows program. It appends what it received to
// "<its own path>.log", as Windows hands a command line to a program
// (CommandLineToArgvW): one "arg=" line per argument after its name, then
// "cwd=" and its current folder, in UTF-8. It exits with the number in
// "<its own path>.exit", or 0 when there is none.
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
    int status = 0;
    if (FILE* exit = _wfopen((std::wstring(self) + L".exit").c_str(), L"rb")) {
        if (std::fscanf(exit, "%d", &status) != 1)
            status = 0;
        std::fclose(exit);
    }
    return status;
}
