#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>

#include <nettle/sha2.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Owns one descriptor, so every path closes it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void release() { fd_ = -1; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closing can report a late write error, so writers close explicitly.
    int close()
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

}  // namespace

FileError classify(OsError error, const QString& path)
{
    switch (error) {
    case ENOENT:
        // Windows tells a missing folder apart from a missing file.
        if (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
            return FileError::InvalidName;
        return FileError::NotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return FileError::InvalidName;
    case EMFILE:
    case ENFILE:
        return FileError::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return FileError::AccessDenied;
    case ENOSPC:
    case EDQUOT:
        return FileError::DiskFull;
    default:
        return FileError::Other;
    }
}

QString describe(OsError error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString decodeAnsi(const QByteArray& bytes)
{
    // Workstation files written on Windows come in its Western code page.
    QStringDecoder ansi("Windows-1252");
    return ansi.isValid() ? ansi(bytes) : QString::fromLatin1(bytes);
}

namespace {

// Opens a file for reading without blocking on a FIFO or device, and only
// when it is a regular file of at most limit bytes; result says why not.
Fd openRegular(const QString& path, int flags, qint64 limit, Opened& result)
{
    Fd fd(::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        result.error = errno;
        if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) {  // a link
            result.error = 0;
            result.notRegular = true;
        }
    } else if (S_ISDIR(st.st_mode)) {
        result.error = EISDIR;  // as Windows, a folder is access denied
    } else if (!S_ISREG(st.st_mode)) {
        result.notRegular = true;
    } else if (st.st_size > limit) {
        result.tooLarge = true;
    } else {
        return fd;
    }
    return Fd();
}

}  // namespace

ReadResult readRegularFile(const QString& path, qint64 limit)
{
    ReadResult result;
    Opened opened;
    const Fd file = openRegular(path, 0, limit, opened);
    result.error = opened.error;
    result.notRegular = opened.notRegular;
    result.tooLarge = opened.tooLarge;
    if (file.get() < 0)
        return result;
    // Room for the whole file at once: growing by doubling would hold up to
    // twice a large file (a patch's old file) for a moment.
    if (struct stat st {}; ::fstat(file.get(), &st) == 0)
        result.bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.error = errno;
            result.bytes.clear();
            return result;
        }
        if (n == 0)
            return result;
        if (result.bytes.size() + n > limit) {  // it grew while being read
            result.tooLarge = true;
            result.bytes.clear();
            return result;
        }
        result.bytes.append(buffer, n);
    }
}

Opened openRegularFile(QFile& file, const QString& path, qint64 limit)
{
    Opened result;
    Fd fd = openRegular(path, O_NOFOLLOW, limit, result);
    if (fd.get() < 0)
        return result;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        result.error = EIO;
        return result;
    }
    fd.release();
    return result;
}

OsError writeNewFile(const QString& path, const QByteArray& bytes)
{
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        return errno;
    return createExclusive(path, bytes).error;
}

OsError replaceFile(const QString& from, const QString& to)
{
    return ::rename(native(from).constData(), native(to).constData()) == 0 ? 0 : errno;
}

Outcome createExclusive(const QString& path, const QByteArray& bytes)
{
    Fd file(::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return {errno, errno == EEXIST};
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {errno, false};
        }
        done += n;
    }
    if (::fsync(file.get()) != 0 && errno != EINVAL)
        return {errno, false};
    return {file.close() != 0 ? errno : 0, false};
}

Outcome renameNoReplace(const QString& from, const QString& to)
{
    const QByteArray source = native(from);
    const QByteArray target = native(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return {errno, errno == EEXIST};
    // A file system without the flag (some network ones): a link fails where a file is.
    if (::link(source.constData(), target.constData()) != 0)
        return {errno, errno == EEXIST};
    ::unlink(source.constData());
    return {};
}

OsError flushToDisk(const QFile& file)
{
    return ::fsync(file.handle()) == 0 || errno == EINVAL ? 0 : errno;
}

void markHidden(const QString&)
{
}

bool isAbsolutePath(const QString& path)
{
    return path.startsWith(QLatin1Char('/'));
}

namespace {

// One output channel of a running program, read through a pipe.
struct Channel {
    Fd read;
    Fd write;
    QByteArray* bytes;
    qsizetype keep;  // the last so many bytes are kept

    bool open()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        read.reset(ends[0]);
        write.reset(ends[1]);
        return true;
    }
    // Reads what is there; false at the end of the channel.
    bool drain()
    {
        char buffer[65536];
        const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            read.reset();
            return false;
        }
        if (n > 0) {
            bytes->append(buffer, n);
            if (bytes->size() > keep)
                bytes->remove(0, bytes->size() - keep);
        }
        return true;
    }
};

}  // namespace

RunResult runHidden(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
                    Output output)
{
    using Clock = std::chrono::steady_clock;
    RunResult result;
    const bool capture = output == Output::Capture;
    Channel channels[2] = {{Fd(), Fd(), &result.output, kMaxOutput}, {Fd(), Fd(), &result.errorOutput, 4096}};
    for (Channel& channel : channels) {
        if ((&channel != &channels[0] || capture) && !channel.open()) {
            result.startFailure = describe(errno);
            return result;
        }
    }

    std::vector<QByteArray> argBytes{native(program)};
    for (const QString& argument : arguments)
        argBytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, channels[0].write.get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, channels[1].write.get(), 2);
    pid_t pid = 0;
    // posix_spawn reports a failed exec itself: no descriptor is needed for it.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (Channel& channel : channels)
        channel.write.reset();
    if (spawned != 0) {
        result.startFailure = describe(spawned);
        return result;
    }

    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    bool exited = false;
    for (;;) {
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const bool stop = stopRequested();
        if (!exited && (left.count() <= 0 || stop)) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            (stop ? result.stopped : result.timedOut) = true;
            return result;
        }
        pollfd fds[2];
        Channel* polled[2];
        nfds_t count = 0;
        for (Channel& channel : channels) {
            if (channel.read.get() >= 0) {
                fds[count] = {channel.read.get(), POLLIN, 0};
                polled[count++] = &channel;
            }
        }
        if (count == 0) {
            if (exited)
                break;
            ::usleep(10000);
            continue;
        }
        // A program that has exited leaves only what is already buffered.
        const int ready = ::poll(fds, count, exited ? 0 : int(std::min<qint64>(left.count(), 50)));
        if (ready <= 0) {
            if (exited)
                break;
            continue;
        }
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents != 0)
                polled[i]->drain();
    }
    if (WIFSIGNALED(status))
        result.crashed = true;
    else
        result.exitCode = WEXITSTATUS(status);
    return result;
}

struct StartedProgram::State {
    pid_t pid = 0;
    std::optional<ProgramEnd> end;
};

StartedProgram::StartedProgram() : state_(std::make_unique<State>()) {}

StartedProgram::~StartedProgram() = default;

QString StartedProgram::start(const QString& program)
{
    QByteArray path = native(program);
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A session of its own: the updater's terminal or its stop signals do not end the user's program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = ::posix_spawn(&state_->pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        state_->pid = 0;
        return describe(spawned);
    }
    return QString();
}

std::optional<ProgramEnd> StartedProgram::ended()
{
    if (state_->end || state_->pid <= 0)
        return state_->end;
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(state_->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited == 0)
        return std::nullopt;
    if (waited < 0)  // reaped by someone else: it ended, how is not known
        state_->end = ProgramEnd{false, QStringLiteral("a status that could not be learned (%1)")
                                            .arg(describe(OsError{errno}))};
    else if (WIFEXITED(status))
        state_->end = ProgramEnd{WEXITSTATUS(status) == 0,
                                 QStringLiteral("exit code %1").arg(WEXITSTATUS(status))};
    else
        state_->end = ProgramEnd{false, QStringLiteral("signal %1").arg(WTERMSIG(status))};
    return state_->end;
}

// ---- Stop signals ------------------------------------------------------------

namespace {

// The handler only writes the signal's number into a pipe; the event loop
// reads it (the self-pipe way: nothing else is safe in a signal handler).
int stopPipe[2] = {-1, -1};
volatile sig_atomic_t stopping = 0;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onStopSignal(int signal)
{
    stopping = 1;
    const int saved = errno;
    const char number = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &number, 1);
    errno = saved;
}

void claimStopSignals()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

}  // namespace

void watchStopSignals(QObject* context, const std::function<void(const QString&)>& onStop)
{
    if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;  // the signals keep their default: they end the program at once
    auto* notifier = new QSocketNotifier(qintptr(stopPipe[0]), QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onStop] {
        char number = 0;
        int last = 0;
        while (::read(stopPipe[0], &number, 1) == 1)
            last = number;
        if (last)
            onStop(signalName(last));
    });
    claimStopSignals();
}

void stopOnConsoleInterrupt()
{
    // No SA_RESTART: a password waited for at the terminal is given up.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
}

bool outputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

void reclaimStopSignals()
{
    if (stopPipe[0] >= 0)
        claimStopSignals();
}

void requestStop()
{
    stopping = 1;
}

bool stopRequested()
{
    return stopping != 0;
}

QStringList undecodableEntries(const QString& folder)
{
    QStringList found;
    DIR* dir = ::opendir(native(folder).constData());
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (QFile::encodeName(QFile::decodeName(name)) == name)
            continue;
        QString shown;
        for (const char c : name)
            shown += c >= 0x20 && c < 0x7f ? QString(QLatin1Char(c))
                                            : QStringLiteral("\\x%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
        found.append(shown);
    }
    ::closedir(dir);
    return found;
}

struct ProcessLock::State {
    Fd file;
};

ProcessLock::ProcessLock() : state_(std::make_unique<State>()) {}

ProcessLock::~ProcessLock()
{
    // Not emptied, it only makes the next holder say it took a lock over.
    if (state_->file.get() >= 0 && ::ftruncate(state_->file.get(), 0) != 0)
        return;  // a lock only read: it keeps what its maker wrote
}

namespace {

QByteArray readFrom(int fd)
{
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

}  // namespace

ProcessLock::Taken ProcessLock::take(const QString& path, const QByteArray& text)
{
    Fd file(::open(native(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    // One another login made and this one may only read holds a lock all the same.
    const bool readOnly = file.get() < 0 && errno == EACCES;
    if (readOnly)
        file.reset(::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
        error_ = errno;
        return Taken::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        error_ = EINVAL;
        return Taken::Failed;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        if (errno != EWOULDBLOCK)
            return Taken::Failed;
        found_ = readFrom(file.get());
        return Taken::HeldByAnother;
    }
    found_ = readFrom(file.get());
    if (!readOnly) {
        if (::ftruncate(file.get(), 0) != 0 ||
            ::pwrite(file.get(), text.constData(), size_t(text.size()), 0) != text.size()) {
            error_ = errno;
            return Taken::Failed;
        }
        ::fsync(file.get());
    }
    state_->file.reset(file.get());
    file.release();
    return Taken::Held;
}

// Nettle's (GnuTLS's cryptography): it takes the SHA instructions where the
// processor has them, and loads no more than a few pages of data, where
// OpenSSL's library fixes up 400 KiB of its own at loading.
struct Sha256::State {
    sha256_ctx context;
};

Sha256::Sha256() : state_(std::make_unique<State>())
{
    sha256_init(&state_->context);
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    sha256_update(&state_->context, size_t(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()));
}

QByteArray Sha256::result()
{
    QByteArray digest(SHA256_DIGEST_SIZE, Qt::Uninitialized);
    sha256_digest(&state_->context, SHA256_DIGEST_SIZE, reinterpret_cast<uint8_t*>(digest.data()));
    return digest;
}

QString userName()
{
    const passwd* user = ::getpwuid(::geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString();
}

void ignoreBrokenPipes()
{
    ::signal(SIGPIPE, SIG_IGN);
}

QString programBeside(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

void returnFreedMemory()
{
    malloc_trim(0);
}

namespace {
// An object whose code was written at loading (text relocations) keeps it.
bool codeFixedUp(const dl_phdr_info& object)
{
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object.dlpi_phdr[i];
        if (segment.p_type != PT_DYNAMIC)
            continue;
        for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + segment.p_vaddr); d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0))
                return true;
    }
    return false;
}

// A mapping of this process as /proc/self/smaps shows it.
struct Mapping {
    uintptr_t from = 0;
    uintptr_t to = 0;
    bool fromAFile = false;
    bool copied = false;  // some page is this process's own copy (written since, or a debugger's breakpoint)
};

std::vector<Mapping> mappings()
{
    std::vector<Mapping> found;
    FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps)
        return found;
    char line[4096];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long from = 0, to = 0, inode = 0;
        char rights[8] = {};
        unsigned long long offset = 0;
        char device[16] = {};
        if (std::sscanf(line, "%lx-%lx %7s %llx %15s %lu", &from, &to, rights, &offset, device, &inode) == 6) {
            found.push_back({from, to, inode != 0, false});
            continue;
        }
        unsigned long kib = 0;
        const bool copied = std::sscanf(line, "Anonymous: %lu kB", &kib) == 1 || std::sscanf(line, "Swap: %lu kB", &kib) == 1;
        if (!found.empty() && copied && kib > 0)
            found.back().copied = true;  // resident or swapped out
    }
    std::fclose(smaps);
    return found;
}

struct Trim {
    bool read = false;
    std::vector<Mapping> mappings;
};

int trimObject(dl_phdr_info* object, size_t, void* data)
{
    auto& trim = *static_cast<Trim*>(data);
    if (!trim.read) {  // under the loader's lock, as what follows
        trim.mappings = mappings();
        trim.read = true;
    }
    // The kernel's own page of code is no file's.
    if (object->dlpi_addr == getauxval(AT_SYSINFO_EHDR) || codeFixedUp(*object))
        return 0;
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        // A writable segment holds what the loader fixed up, read-only
        // afterwards or not: dropped, it would come back as the file has it.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0)
            continue;
        const uintptr_t from = (object->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
        const uintptr_t to = (object->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
        // Only what is still the file's as it was read: not pages copied
        // since, nor code moved into memory of its own.
        for (const Mapping& m : trim.mappings) {
            const uintptr_t start = std::max(from, m.from);
            const uintptr_t end = std::min(to, m.to);
            if (end > start && m.fromAFile && !m.copied)
                madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
    }
    return 0;
}
}  // namespace

// Under the loader's lock, which dl_iterate_phdr holds: no library is loaded
// or unloaded in the ranges meanwhile.
void trimWorkingSet()
{
    Trim trim;
    dl_iterate_phdr(trimObject, &trim);
}

std::optional<QByteArray> readSecretLine()
{
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
        line.append(c);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        ::write(STDERR_FILENO, "\n", 1);
    }
    if (n != 1 && line.isEmpty())
        return std::nullopt;
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

}  // namespace platform
