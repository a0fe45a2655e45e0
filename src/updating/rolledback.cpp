#include "updating/rolledback.h"

#include "updating/statefile.h"

namespace updating {

std::optional<RolledBack::Entry> RolledBack::find(const QString& version) const
{
    const QJsonObject all = statefile::read(path_).value_or(QJsonObject());
    if (!all.contains(version))
        return std::nullopt;
    const QJsonObject o = all.value(version).toObject();
    return Entry{o.value(QStringLiteral("reason")).toString(),
                 qint64(o.value(QStringLiteral("releasesSeen")).toDouble()),
                 o.value(QStringLiteral("siteTold")).toBool(true)};
}

void RolledBack::add(const QString& version, const Entry& entry)
{
    QJsonObject all = statefile::read(path_).value_or(QJsonObject());
    all.insert(version, QJsonObject{{QStringLiteral("reason"), entry.reason},
                                    {QStringLiteral("releasesSeen"), double(entry.releasesSeen)},
                                    {QStringLiteral("siteTold"), entry.siteTold}});
    statefile::write(path_, all);
}

void RolledBack::lift(const QString& version)
{
    QJsonObject all = statefile::read(path_).value_or(QJsonObject());
    all.remove(version);
    if (all.isEmpty())
        statefile::remove(path_);
    else
        statefile::write(path_, all);
}

}  // namespace updating
