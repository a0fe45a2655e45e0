#include "updating/statefile.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace updating::statefile {
namespace {
constexpr qint64 kMaxBytes = 1 << 20;
}

std::optional<QJsonObject> read(const QString& path)
{
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return std::nullopt;
    const platform::ReadResult file = platform::readRegularFile(path, kMaxBytes);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &error);
    if (file.error || file.notRegular || file.tooLarge || error.error != QJsonParseError::NoError ||
        !document.isObject()) {
        kvrlog::event(QStringLiteral("start"), QStringLiteral("\"%1\" is damaged and is not used").arg(path));
        return std::nullopt;
    }
    return document.object();
}

void write(const QString& path, const QJsonObject& object)
{
    // QSaveFile would write where a link points: the link is replaced instead.
    if (QFileInfo(path).isSymLink())
        QFile::remove(path);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(object).toJson()) < 0 || !out.commit())
        throw KvrError(QStringLiteral("Cannot write \"%1\": %2").arg(path, out.errorString()));
}

void remove(const QString& path)
{
    QFile::remove(path);
}

}  // namespace updating::statefile
