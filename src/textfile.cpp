#include "textfile.h"

#include "kvrerror.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace textfile {
namespace {

// Owns one open file descriptor, so every path closes it.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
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

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

FileHandle openOrThrow(const QString& path, int flags, QString (*message)(int, const QString&))
{
    const int fd = ::open(nativePath(path).constData(), flags | O_CLOEXEC, 0666);
    if (fd < 0)
        throw KvrError(message(errno, path));
    return FileHandle(fd);
}

QByteArray readAll(const QString& path, QString (*message)(int, const QString&))
{
    FileHandle file = openOrThrow(path, O_RDONLY, message);
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KvrError(message(errno, path));
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

void writeAll(const QString& path, const QByteArray& bytes, QString (*message)(int, const QString&))
{
    FileHandle file = openOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC, message);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KvrError(message(errno, path));
        }
        done += n;
    }
    if (file.close() != 0)
        throw KvrError(message(errno, path));
}

QString trimmed(const QString& s)
{
    qsizetype first = 0;
    qsizetype last = s.size();
    while (first < last && s.at(first).unicode() <= u' ')
        ++first;
    while (last > first && s.at(last - 1).unicode() <= u' ')
        --last;
    return s.mid(first, last - first);
}

QString streamError(const char* what, const QString& path, int error)
{
    return QStringLiteral("Cannot %1 file \"%2\". %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error)));
}

QString openStreamError(int error, const QString& path)
{
    return streamError("open", path, error);
}
QString createStreamError(int error, const QString& path)
{
    return streamError("create", path, error);
}

}  // namespace

QString ioErrorMessage(int error, const QString& path)
{
    switch (error) {
    case ENOENT:
        // Windows tells a missing folder apart from a missing file.
        if (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
            return QStringLiteral("Invalid filename");
        return QStringLiteral("File not found");
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return QStringLiteral("Invalid filename");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("Too many open files");
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return QStringLiteral("File access denied");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Disk full");
    default:
        return QStringLiteral("I/O error %1").arg(error);
    }
}

QString decode(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    QStringDecoder ansi("Windows-1252");
    return ansi.isValid() ? ansi(bytes) : QString::fromLatin1(bytes);
}

std::optional<QString> lastLine(const QString& path, Trim trim)
{
    QByteArray bytes = readAll(path, ioErrorMessage);
    const qsizetype eof = bytes.indexOf('\x1a');
    if (eof >= 0)
        bytes.truncate(eof);
    if (bytes.isEmpty())
        return std::nullopt;
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    QByteArray line = bytes.mid(bytes.lastIndexOf('\n') + 1);
    line.replace('\r', QByteArray());
    const QString text = decode(line);
    return trim == Trim::Yes ? trimmed(text) : text;
}

void rewrite(const QString& path)
{
    writeAll(path, QByteArray(), ioErrorMessage);
}

QStringList loadLines(const QString& path)
{
    QString text = decode(readAll(path, openStreamError));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (text.isEmpty())
        return {};
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

void saveLines(const QString& path, const QStringList& lines)
{
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toUtf8() + "\r\n";
    writeAll(path, bytes, createStreamError);
}

}  // namespace textfile
