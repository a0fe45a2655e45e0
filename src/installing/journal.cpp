#include "installing/journal.h"

#include "base/kvrerror.h"
#include "platform/platform.h"

#include <QStringList>

namespace installation {

Journal::Journal(const QString& path, const QString& folder) : file_(path)
{
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, file_.errorString()));
    write(QStringLiteral("folder\t%1\n").arg(folder));
}

bool Journal::record(const QList<Move>& moves)
{
    QString lines;
    for (const Move& move : moves)
        lines += QChar(move.kind) + QLatin1Char('\t') + move.name + QLatin1Char('\n');
    return write(lines) && platform::flushToDisk(file_) == 0;
}

bool Journal::write(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return file_.write(bytes) == bytes.size();
}

bool Journal::read(const QString& path, QString& folder, QList<Move>& moves)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QString value = line.section(QLatin1Char('\t'), 1);
        if (line.startsWith(QStringLiteral("folder\t")))
            folder = value;
        else if (line.startsWith(QStringLiteral("B\t")))
            moves.append({Move::Backup, value});
        else if (line.startsWith(QStringLiteral("S\t")))
            moves.append({Move::Install, value});
    }
    return !folder.isEmpty();
}

}  // namespace installation
