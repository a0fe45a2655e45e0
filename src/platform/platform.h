#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QObject;

// Everything that differs between the operating systems, behind one interface:
// platform_posix.cpp and platform_windows.cpp each implement all of it.
namespace platform {

// The OS's own error code (errno, or GetLastError() on Windows); 0 is success.
using OsError = int;

// What the workstation files' messages make of an OS error.
enum class FileError { NotFound, InvalidName, TooManyOpenFiles, AccessDenied, DiskFull, Other };
FileError classify(OsError error, const QString& path);
// The system's description of the error.
QString describe(OsError error);

// Text a Windows program wrote in the system's ANSI code page.
QString decodeAnsi(const QByteArray& bytes);

struct ReadResult {
    OsError error = 0;
    bool notRegular = false;  // a folder, FIFO, device or socket: never read
    bool tooLarge = false;    // more than the limit
    QByteArray bytes;
};
// Reads a regular file whole. Opening never blocks, so a FIFO or device in
// its place is refused instead of waited on.
ReadResult readRegularFile(const QString& path, qint64 limit);

struct Opened {
    OsError error = 0;
    bool notRegular = false;  // a folder, link, FIFO, device or socket: never opened
    bool tooLarge = false;    // more than the limit
};
// Opens a regular file for reading into file, which then owns it. Opening
// never blocks and never follows a link: in a folder others can write, what
// stands under a name is read only when it is a plain file.
Opened openRegularFile(QFile& file, const QString& path, qint64 limit);

// Creates path anew with the bytes and flushes them to disk. A file or link
// already at path is removed first, never written through.
OsError writeNewFile(const QString& path, const QByteArray& bytes);
// Renames from onto to in one step, replacing a file or link at to.
OsError replaceFile(const QString& from, const QString& to);

// Creates path with the bytes, flushed to disk, only where no file is: a
// lock among workstations sharing a folder (over SMB too). exists tells a
// file already there from other errors.
struct Outcome {
    OsError error = 0;
    bool exists = false;
};
Outcome createExclusive(const QString& path, const QByteArray& bytes);
// Renames from to to in one step, flushed through, never over a file at to.
Outcome renameNoReplace(const QString& from, const QString& to);
// Flushes what was written to the open file to its disk (or its server).
OsError flushToDisk(const QFile& file);

// Hides a file or folder from the user's ordinary view (a name starting
// with '.' already does it on POSIX).
void markHidden(const QString& path);

// A line typed at the console, not shown while typed when the input is a
// terminal (a password); read as it comes when the input is a pipe. The
// line's end is not part of it; nothing when the input ended first.
std::optional<QByteArray> readSecretLine();

// Whether the program's output goes to a terminal (a console on Windows),
// where a line may be written over in place.
bool outputIsTerminal();
// A console program's stop: Ctrl-C, Ctrl-Break, the console closed (and
// SIGTERM, SIGHUP on POSIX) make stopRequested() hold instead of ending the
// program, and a read waiting at the console returns.
void stopOnConsoleInterrupt();

// Whether the path is absolute for this OS, with no current folder or drive
// needed to complete it.
bool isAbsolutePath(const QString& path);

struct RunResult {
    QString startFailure;   // why it could not be started; empty when it started
    bool timedOut = false;  // it ran past the limit and was killed
    bool stopped = false;   // a stop was asked for while it ran, and it was killed
    bool crashed = false;
    int exitCode = 0;
    QByteArray output;       // what it wrote to its output, when captured
    QByteArray errorOutput;  // the end of what it wrote to its error output
};
enum class Output { Discard, Capture };
// More output than this is cut from the front.
constexpr qsizetype kMaxOutput = 64 << 20;
// Runs the program with no window and no input, and waits at most limit,
// dispatching no window message, or until a stop is asked for. Nothing of
// it stays open after.
RunResult runHidden(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
                    Output output);

// A program started on its own that this process can still ask about: it is
// never killed from here and outlives the process. Its standard input is
// empty, its output goes where this process's goes.
struct ProgramEnd {
    bool clean = false;  // ended with exit code 0
    QString how;         // "exit code 3", "signal 11", "exception 0xC0000005"
};
class StartedProgram {
public:
    StartedProgram();
    // Lets go of the program, which runs on.
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // Starts it with no arguments in this process's current folder; why it
    // could not be started, empty when it started.
    QString start(const QString& program);
    // How it ended; none while it runs.
    std::optional<ProgramEnd> ended();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Calls onStop with the signal's name, from context's event loop, when the
// system asks the program to end: SIGTERM, SIGINT or SIGHUP on POSIX (Windows
// asks through the session's end, which Qt reports). From then on
// stopRequested() holds, so a long step can end early.
void watchStopSignals(QObject* context, const std::function<void(const QString&)>& onStop);
// Takes the signals back from a library that installed its own handlers for
// them (the Firebird client does, at its first connection).
void reclaimStopSignals();
// Makes stopRequested() hold, as a signal does; for a stop the program
// learns of otherwise (the end of the user's session).
void requestStop();
// Whether a stop was asked for. On Windows it first lets the window take the
// messages the system sent it, never the ones posted: the session's end is
// one, and a step that waits must see it.
bool stopRequested();

// The entries of a folder whose names are bytes the system cannot read as
// text, shown with those bytes escaped (\xff): Qt's listings leave them
// out. Always none on Windows, whose names are text.
QStringList undecodableEntries(const QString& folder);

// A process's hold on a lock file for as long as it runs: the system lets go
// of it when the process ends however it ends (killed, power cut), so what
// the file holds never keeps a later process out. The file is never opened
// through a link and never removed (a file removed under a waiting process
// would let two hold it).
class ProcessLock {
public:
    enum class Taken { Held, HeldByAnother, Failed };
    ProcessLock();
    // Empties the file and lets go: a normal end leaves nothing behind.
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    // Takes the hold and writes text in the file. Held: found() is what an
    // earlier holder that did not end normally left (empty otherwise);
    // HeldByAnother: found() is what the holder wrote; Failed: error().
    Taken take(const QString& path, const QByteArray& text);
    const QByteArray& found() const { return found_; }
    OsError error() const { return error_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    QByteArray found_;
    OsError error_ = 0;
};

// SHA-256 by the system's own code, which uses the processor's SHA
// instructions where it has them: every package and installed file is
// hashed, and a portable hash costs several times more.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(QByteArrayView bytes);
    // The 32 bytes of the digest; the hash is spent after it.
    QByteArray result();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The program name in this executable's folder, as the system names programs.
QString programBeside(const QString& name);

// The logged-on user's name.
QString userName();

// A write to a pipe nobody reads any more fails rather than ending the
// process: the transfer program learns of its updater's end from its input,
// and keeps what it received.
void ignoreBrokenPipes();

// Gives the system back the heap's free pages, which the allocator keeps for
// later: a window kept open all day holds otherwise what its busiest cycle
// needed.
void returnFreedMemory();
// Lets go of pages the process can have back at their next use, so that
// only what is used again comes back: on Linux the pages of the program and
// its libraries still as their files hold them (code, read-only data), read
// back from the system's file cache, never the data fixed up at loading; on
// Windows the whole working set, which the system keeps aside (its standby
// and modified lists, the page file) for the next use.
void trimWorkingSet();

}  // namespace platform
