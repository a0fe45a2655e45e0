#include "workstation/textfile.h"

#include "base/kvrerror.h"
#include "base/wholefile.h"
#include "platform/platform.h"

#include <QStringDecoder>

namespace textfile {
namespace {

using Message = QString (*)(platform::OsError, const QString&);

// Without a message, an OS error gives nothing instead of an error.
std::optional<QByteArray> readAll(const QString& path, Message message)
{
    platform::ReadResult read = platform::readRegularFile(path, kMaxFileSize);
    if (read.error != 0) {
        if (!message)
            return std::nullopt;
        throw KvrError(message(read.error, path));
    }
    if (read.notRegular)
        throw KvrError(QStringLiteral("\"%1\" is not a regular file").arg(path));
    if (read.tooLarge)
        throw KvrError(QStringLiteral("\"%1\" is larger than %2 MiB").arg(path).arg(kMaxFileSize >> 20));
    return std::move(read.bytes);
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

QString streamError(const char* what, const QString& path, platform::OsError error)
{
    return QStringLiteral("Cannot %1 file \"%2\". %3").arg(QLatin1String(what), path, platform::describe(error));
}

QString openStreamError(platform::OsError error, const QString& path)
{
    return streamError("open", path, error);
}
QString createStreamError(platform::OsError error, const QString& path)
{
    return streamError("create", path, error);
}

}  // namespace

QString ioErrorMessage(platform::OsError error, const QString& path)
{
    switch (platform::classify(error, path)) {
    case platform::FileError::NotFound:
        return QStringLiteral("File not found");
    case platform::FileError::InvalidName:
        return QStringLiteral("Invalid filename");
    case platform::FileError::TooManyOpenFiles:
        return QStringLiteral("Too many open files");
    case platform::FileError::AccessDenied:
        return QStringLiteral("File access denied");
    case platform::FileError::DiskFull:
        return QStringLiteral("Disk full");
    case platform::FileError::Other:
        break;
    }
    return QStringLiteral("I/O error %1").arg(error);
}

QString decode(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    return platform::decodeAnsi(bytes);
}

std::optional<QByteArray> readIfPresent(const QString& path)
{
    return readAll(path, nullptr);
}

std::optional<QString> lastLine(const QString& path, Trim trim)
{
    return lastLineOf(*readAll(path, ioErrorMessage), trim);
}

std::optional<QString> lastLineIfReadable(const QString& path, Trim trim)
{
    const std::optional<QByteArray> bytes = readIfPresent(path);
    return bytes ? lastLineOf(*bytes, trim) : std::nullopt;
}

std::optional<QString> lastLineOf(QByteArray bytes, Trim trim)
{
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

QString replacementPath(const QString& path)
{
    return wholefile::besidePath(path);
}

void rewrite(const QString& path)
{
    if (const platform::OsError error = platform::writeNewFile(path, QByteArray()))
        throw KvrError(ioErrorMessage(error, path));
}

QStringList loadLines(const QString& path)
{
    QString text = decode(*readAll(path, openStreamError));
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
    // The file keeps its old lines until the new ones are complete on disk.
    if (const platform::OsError error = wholefile::replace(path, bytes))
        throw KvrError(createStreamError(error, path));
}

}  // namespace textfile
