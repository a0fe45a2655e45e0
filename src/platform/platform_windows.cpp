#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace platform {
namespace {

// Owns one handle, so every path closes it.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (valid())
            CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    void release() { h_ = INVALID_HANDLE_VALUE; }
    void reset(HANDLE h)
    {
        if (valid())
            CloseHandle(h_);
        h_ = h;
    }
    // Closing can report a late write error, so writers close explicitly.
    bool close()
    {
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok != 0;
    }

private:
    HANDLE h_;
};

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

OsError lastError()
{
    return OsError(GetLastError());
}

}  // namespace

FileError classify(OsError error, const QString&)
{
    switch (DWORD(error)) {
    case ERROR_FILE_NOT_FOUND:
        return FileError::NotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
        return FileError::InvalidName;
    case ERROR_TOO_MANY_OPEN_FILES:
        return FileError::TooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return FileError::AccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return FileError::DiskFull;
    default:
        return FileError::Other;
    }
}

QString describe(OsError error)
{
    return qt_error_string(error);
}

QString decodeAnsi(const QByteArray& bytes)
{
    // The system's code page (GetACP), as Windows programs wrote the file.
    QStringDecoder ansi(QStringDecoder::System);
    return ansi(bytes);
}

ReadResult readRegularFile(const QString& path, qint64 limit)
{
    ReadResult result;
    const Handle file(CreateFileW(native(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        result.error = lastError();  // a folder gives access denied
        return result;
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        result.notRegular = true;  // a pipe, a console or a device
        return result;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        result.error = lastError();
        return result;
    }
    if (size.QuadPart > limit) {
        result.tooLarge = true;
        return result;
    }
    result.bytes.reserve(qsizetype(size.QuadPart));  // growing by doubling would hold up to twice the file
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            result.error = lastError();
            result.bytes.clear();
            return result;
        }
        if (n == 0)
            return result;
        if (result.bytes.size() + qint64(n) > limit) {  // it grew while being read
            result.tooLarge = true;
            result.bytes.clear();
            return result;
        }
        result.bytes.append(buffer, qsizetype(n));
    }
}

Opened openRegularFile(QFile& file, const QString& path, qint64 limit)
{
    Opened result;
    // The link itself is opened, never what it points to.
    Handle h(CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        result.error = lastError();  // a folder gives access denied
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        result.notRegular = true;
        return result;
    }
    if ((qint64(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > limit) {
        result.tooLarge = true;
        return result;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        result.error = ERROR_INVALID_HANDLE;
        return result;
    }
    h.release();
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        result.error = ERROR_INVALID_HANDLE;
    }
    return result;
}

OsError writeNewFile(const QString& path, const QByteArray& bytes)
{
    if (!DeleteFileW(native(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return lastError();
    return createExclusive(path, bytes).error;
}

OsError replaceFile(const QString& from, const QString& to)
{
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return lastError();
}

Outcome createExclusive(const QString& path, const QByteArray& bytes)
{
    Handle file(
        CreateFileW(native(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const OsError error = lastError();
        return {error, error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS};
    }
    for (qsizetype done = 0; done < bytes.size();) {
        DWORD n = 0;
        if (!WriteFile(file.get(), bytes.constData() + done, DWORD(bytes.size() - done), &n, nullptr))
            return {lastError(), false};
        done += qsizetype(n);
    }
    if (!FlushFileBuffers(file.get()))
        return {lastError(), false};
    return {file.close() ? 0 : lastError(), false};
}

Outcome renameNoReplace(const QString& from, const QString& to)
{
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return {};
    const OsError error = lastError();
    return {error, error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS};
}

OsError flushToDisk(const QFile& file)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    return FlushFileBuffers(handle) ? 0 : lastError();
}

void markHidden(const QString& path)
{
    const std::wstring name = native(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(name.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
}

bool isAbsolutePath(const QString& path)
{
    auto separator = [&](qsizetype i) {
        return path.size() > i && (path.at(i) == QLatin1Char('\\') || path.at(i) == QLatin1Char('/'));
    };
    const bool drive = path.size() >= 3 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':') && separator(2);
    const bool share = separator(0) && separator(1) && path.size() > 2 && !separator(2);
    return drive || share;
}

RunResult runHidden(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
                    Output output)
{
    RunResult result;
    QProcess process;
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (output == Output::Discard)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted()) {
        result.startFailure = process.errorString();
        return result;
    }
    QElapsedTimer clock;
    clock.start();
    while (!process.waitForFinished(50)) {
        const bool stop = stopRequested();
        if (stop || clock.elapsed() >= limit.count()) {
            process.kill();
            process.waitForFinished();
            (stop ? result.stopped : result.timedOut) = true;
            return result;
        }
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    result.errorOutput = process.readAllStandardError().right(4096);
    if (output == Output::Capture)
        result.output = process.readAllStandardOutput().right(kMaxOutput);
    return result;
}

struct StartedProgram::State {
    HANDLE process = nullptr;
    std::optional<ProgramEnd> end;
};

StartedProgram::StartedProgram() : state_(std::make_unique<State>()) {}

StartedProgram::~StartedProgram()
{
    if (state_->process)
        CloseHandle(state_->process);
}

QString StartedProgram::start(const QString& program)
{
    std::wstring path = QDir::toNativeSeparators(program).toStdWString();
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // No handle of the updater's is inherited: its lock ends with it. The
    // child inherits an error mode without the crash dialog, which would
    // keep a crashed program alive and so make it look like a good start.
    const UINT errorMode = SetErrorMode(0);
    SetErrorMode(errorMode | SEM_NOGPFAULTERRORBOX);
    const BOOL created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                        CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
    const DWORD error = GetLastError();
    SetErrorMode(errorMode);
    if (!created)
        return describe(OsError(error));
    CloseHandle(info.hThread);
    state_->process = info.hProcess;
    return QString();
}

std::optional<ProgramEnd> StartedProgram::ended()
{
    if (state_->end || !state_->process)
        return state_->end;
    if (WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(state_->process, &code))
        code = DWORD(-1);  // an end that cannot be told is no good start
    // An unhandled exception ends a program with its NTSTATUS: 0xC0000005 and the like.
    const bool exception = code >= 0xC0000000u;
    const QString how = exception ? QStringLiteral("exception 0x") + QString::number(code, 16).toUpper()
                                  : QStringLiteral("exit code %1").arg(code);
    state_->end = ProgramEnd{code == 0, how};
    return state_->end;
}

// ---- Stop signals ------------------------------------------------------------

// A Windows GUI program gets no signals: the end of the user's session comes
// as Qt's commitDataRequest, which the application handles on both systems.
void watchStopSignals(QObject*, const std::function<void(const QString&)>&)
{
}

void reclaimStopSignals()
{
}

namespace {
std::atomic<bool> stopping{false};
}

namespace {
BOOL WINAPI onConsoleStop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    stopping = true;
    CancelIoEx(GetStdHandle(STD_INPUT_HANDLE), nullptr);  // a password waited for at the console is given up
    return TRUE;
}
}  // namespace

void stopOnConsoleInterrupt()
{
    SetConsoleCtrlHandler(onConsoleStop, TRUE);
}

bool outputIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void requestStop()
{
    stopping = true;
}

bool stopRequested()
{
    // The session's end is sent to the window (WM_QUERYENDSESSION); taking the
    // sent messages lets Qt report it while a step keeps the thread busy.
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    return stopping;
}

QStringList undecodableEntries(const QString&)
{
    return {};
}

struct ProcessLock::State {
    HANDLE file = INVALID_HANDLE_VALUE;
};

ProcessLock::ProcessLock() : state_(std::make_unique<State>()) {}

ProcessLock::~ProcessLock()
{
    if (state_->file == INVALID_HANDLE_VALUE)
        return;
    // Emptied, the next holder has nothing to say it took over; closing lets go.
    SetFilePointer(state_->file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(state_->file);
    CloseHandle(state_->file);
}

namespace {

// The range locked lies far past anything written, so others can still
// read who holds the file (a locked range cannot be read on Windows).
OVERLAPPED lockedRange()
{
    OVERLAPPED range{};
    range.OffsetHigh = 0x40000000;
    return range;
}

QByteArray readFrom(HANDLE file)
{
    char buffer[256];
    DWORD read = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return ReadFile(file, buffer, sizeof buffer, &read, nullptr) ? QByteArray(buffer, int(read)) : QByteArray();
}

}  // namespace

ProcessLock::Taken ProcessLock::take(const QString& path, const QByteArray& text)
{
    const auto open = [&](DWORD access) {
        return CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    Handle file(open(GENERIC_READ | GENERIC_WRITE));
    // One another login made and this one may only read holds a lock all the same.
    const bool readOnly = !file.valid() && GetLastError() == ERROR_ACCESS_DENIED;
    if (readOnly)
        file.reset(open(GENERIC_READ));
    if (!file.valid()) {
        error_ = lastError();
        return Taken::Failed;
    }
    OVERLAPPED range = lockedRange();
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        error_ = lastError();
        if (error_ != ERROR_LOCK_VIOLATION)
            return Taken::Failed;
        found_ = readFrom(file.get());
        return Taken::HeldByAnother;
    }
    found_ = readFrom(file.get());
    DWORD written = 0;
    if (!readOnly &&
        (SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(file.get()) ||
         !WriteFile(file.get(), text.constData(), DWORD(text.size()), &written, nullptr) ||
         written != DWORD(text.size()))) {
        error_ = lastError();
        return Taken::Failed;
    }
    FlushFileBuffers(file.get());
    state_->file = file.get();
    file.release();
    return Taken::Held;
}

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>())
{
    // Opening the algorithm is the costly part: once for the process.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? opened : nullptr;
    }();
    if (!algorithm || BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
        throw std::bad_alloc();
}

Sha256::~Sha256()
{
    if (state_->hash)
        BCryptDestroyHash(state_->hash);
}

void Sha256::add(QByteArrayView bytes)
{
    // BCryptHashData takes at most 4 GiB at a time.
    for (qsizetype done = 0; done < bytes.size();) {
        const ULONG step = ULONG(std::min<qsizetype>(bytes.size() - done, 1 << 30));
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), step, 0);
        done += step;
    }
}

QByteArray Sha256::result()
{
    QByteArray digest(32, Qt::Uninitialized);
    BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), ULONG(digest.size()), 0);
    return digest;
}

QString userName()
{
    wchar_t name[257];
    DWORD size = 257;
    return GetUserNameW(name, &size) ? QString::fromWCharArray(name) : QString();
}

void ignoreBrokenPipes() {}  // Windows has no such signal: the write fails

QString programBeside(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name + QStringLiteral(".exe");
}

void returnFreedMemory()
{
    _heapmin();
    HeapCompact(GetProcessHeap(), 0);
}

void trimWorkingSet()
{
    SetProcessWorkingSetSize(GetCurrentProcess(), SIZE_T(-1), SIZE_T(-1));
}

std::optional<QByteArray> readSecretLine()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool console = GetConsoleMode(input, &saved) != 0;
    if (console) {
        SetConsoleMode(input, saved & ~DWORD(ENABLE_ECHO_INPUT));
        // Typed text is read as UTF-16 and kept as UTF-8, as minisign keeps it.
        QString typed;
        wchar_t c = 0;
        DWORD n = 0;
        bool any = false;
        while (ReadConsoleW(input, &c, 1, &n, nullptr) && n == 1) {
            any = true;
            if (c == L'\n')
                break;
            if (c != L'\r')
                typed.append(QChar(c));
        }
        SetConsoleMode(input, saved);
        WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, &n, nullptr);
        if (!any)
            return std::nullopt;
        return typed.toUtf8();
    }
    QByteArray line;
    char c = 0;
    DWORD n = 0;
    bool any = false;
    while (ReadFile(input, &c, 1, &n, nullptr) && n == 1) {
        any = true;
        if (c == '\n')
            break;
        line.append(c);
    }
    if (!any)
        return std::nullopt;
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

}  // namespace platform
