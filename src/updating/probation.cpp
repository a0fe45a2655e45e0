#include "updating/probation.h"

#include "updating/statefile.h"

#include <QJsonArray>

namespace updating::probation {
namespace {

const char* const kStages[] = {"installing", "watching", "rolling back"};

}  // namespace

std::optional<Probation> read(const QString& path)
{
    const std::optional<QJsonObject> o = statefile::read(path);
    if (!o)
        return std::nullopt;
    Probation p;
    const QString stage = o->value(QStringLiteral("stage")).toString();
    const auto* found = std::find_if(std::begin(kStages), std::end(kStages),
                                     [&](const char* name) { return stage == QLatin1String(name); });
    p.version = o->value(QStringLiteral("version")).toString();
    p.folder = o->value(QStringLiteral("folder")).toString();
    if (found == std::end(kStages) || p.version.isEmpty() || p.folder.isEmpty())
        return std::nullopt;  // nothing a judgement could go on from
    p.stage = Probation::Stage(found - std::begin(kStages));
    p.previousVersion = o->value(QStringLiteral("previousVersion")).toString();
    p.before.installed.identity = o->value(QStringLiteral("previousPackage")).toString();
    p.before.installed.release = o->value(QStringLiteral("previousRelease")).toString();
    for (const QJsonValue& name : o->value(QStringLiteral("previousFiles")).toArray())
        p.before.names << name.toString();
    p.before.previousMark = o->value(QStringLiteral("previousMark")).toString().toLatin1();
    p.trial = o->value(QStringLiteral("trial")).toBool();
    p.reason = o->value(QStringLiteral("reason")).toString();
    return p;
}

void write(const QString& path, const Probation& p)
{
    statefile::write(path, {
                               {QStringLiteral("stage"), QLatin1String(kStages[int(p.stage)])},
                               {QStringLiteral("version"), p.version},
                               {QStringLiteral("previousVersion"), p.previousVersion},
                               {QStringLiteral("folder"), p.folder},
                               {QStringLiteral("previousPackage"), p.before.installed.identity},
                               {QStringLiteral("previousRelease"), p.before.installed.release},
                               {QStringLiteral("previousFiles"), QJsonArray::fromStringList(p.before.names)},
                               {QStringLiteral("previousMark"), QString::fromLatin1(p.before.previousMark)},
                               {QStringLiteral("trial"), p.trial},
                               {QStringLiteral("reason"), p.reason},
                           });
}

}  // namespace updating::probation
