#include "fetching/validators.h"

#include <QFile>

namespace {
constexpr qint64 kMaxFileBytes = 4096;
}

QByteArray Validators::strongEtag() const
{
    return etag.startsWith("W/") ? QByteArray() : etag;
}

QByteArray Validators::rangeValidator() const
{
    const QByteArray strong = strongEtag();
    return strong.isEmpty() ? lastModified : strong;
}

Validators Validators::load(const QString& file)
{
    Validators v;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return v;
    for (const QByteArray& raw : f.read(kMaxFileBytes).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("ETag: "))
            v.etag = line.mid(6);
        else if (line.startsWith("Last-Modified: "))
            v.lastModified = line.mid(15);
        else if (line.startsWith("Content-Length: ")) {
            bool ok = false;
            const qint64 total = line.mid(16).toLongLong(&ok);
            v.total = ok && total >= 0 ? total : -1;
        }
    }
    return v;
}

void Validators::save(const QString& file) const
{
    QFile::remove(file);
    if (empty())
        return;
    QByteArray text;
    if (!etag.isEmpty())
        text += "ETag: " + etag + '\n';
    if (!lastModified.isEmpty())
        text += "Last-Modified: " + lastModified + '\n';
    if (total >= 0)
        text += "Content-Length: " + QByteArray::number(total) + '\n';
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
}
