#include "publishing/workfolder.h"

#include "base/kvrerror.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace workfolder {
namespace {

const char kPlan[] = "plan";

QString named(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString workPath(const QDir& folder)
{
    return folder.filePath(name());
}

// The plan's lines: what to do, a tab, a file name.
QByteArray text(const Plan& plan)
{
    QByteArray out;
    for (const auto& [verb, names] : {std::pair{"place", &plan.place}, std::pair{"remove", &plan.remove},
                                       std::pair{"copy", &plan.copy}})
        for (const QString& file : *names)
            out += QByteArray(verb) + '\t' + file.toUtf8() + '\n';
    return out;
}

void remove(const QDir& folder)
{
    const QString work = workPath(folder);
    // The plan goes first: a folder stopped while being removed holds no plan.
    if (QFileInfo::exists(QDir(work).filePath(QString::fromLatin1(kPlan))) &&
        !QFile::remove(QDir(work).filePath(QString::fromLatin1(kPlan))))
        throw KvrError(QStringLiteral("%1 cannot be removed").arg(named(QDir(work).filePath(QString::fromLatin1(kPlan)))));
    if (!QDir(work).removeRecursively())
        throw KvrError(QStringLiteral("The work folder %1 cannot be removed").arg(named(work)));
}

void carryOut(const QDir& folder, const Plan& plan, const Reached& reached)
{
    const QDir work(workPath(folder));
    for (const QString& file : plan.place) {
        // Placed already when a stopped run renamed it.
        if (!QFileInfo::exists(work.filePath(file)))
            continue;
        if (const platform::OsError error = platform::replaceFile(work.filePath(file), folder.filePath(file)))
            throw KvrError(QStringLiteral("%1 cannot be put in place: %2")
                               .arg(named(folder.filePath(file)), platform::describe(error)));
        if (reached)
            reached(QStringLiteral("placed ") + file);
    }
    for (const QString& file : plan.remove) {
        if (QFileInfo::exists(folder.filePath(file)) && !QFile::remove(folder.filePath(file)))
            throw KvrError(QStringLiteral("%1 cannot be removed").arg(named(folder.filePath(file))));
        if (reached)
            reached(QStringLiteral("removed ") + file);
    }
    remove(folder);
}

}  // namespace

QString name()
{
    return QStringLiteral(".atualizakvr-publicar-work");
}

Work::Work(const QDir& folder) : folder_(folder), path_(workPath(folder))
{
    if (!QDir().mkdir(path_))
        throw KvrError(QStringLiteral("The work folder %1 cannot be made").arg(named(path_)));
}

Work::~Work()
{
    if (!done_)
        QDir(path_).removeRecursively();
}

QString Work::path(const QString& file) const
{
    return QDir(path_).filePath(file);
}

void Work::carryOut(const Plan& plan, const Reached& reached)
{
    QSaveFile out(path(QString::fromLatin1(kPlan)));
    const QByteArray bytes = text(plan);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw KvrError(QStringLiteral("%1 cannot be written: %2").arg(named(out.fileName()), out.errorString()));
    done_ = true;  // from here on the next run finishes it
    if (reached)
        reached(QStringLiteral("planned"));
    workfolder::carryOut(folder_, plan, reached);
}

std::optional<Plan> stopped(const QDir& folder)
{
    const QFileInfo work(workPath(folder));
    if (!work.exists() && !work.isSymLink())
        return std::nullopt;
    if (work.isSymLink() || !work.isDir())
        throw KvrError(QStringLiteral("%1 is not the publisher's work folder: remove it").arg(named(work.filePath())));
    const QString planFile = QDir(work.filePath()).filePath(QString::fromLatin1(kPlan));
    if (!QFileInfo::exists(planFile)) {
        remove(folder);  // stopped before its plan: nothing was placed
        return std::nullopt;
    }
    const platform::ReadResult read = platform::readRegularFile(planFile, 1 << 20);
    if (read.error || read.notRegular || read.tooLarge)
        throw KvrError(QStringLiteral("%1 cannot be read").arg(named(planFile)));
    Plan plan;
    for (const QByteArray& line : read.bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QString verb = QString::fromUtf8(line).section(QLatin1Char('\t'), 0, 0);
        const QString file = QString::fromUtf8(line).section(QLatin1Char('\t'), 1);
        if (file.isEmpty() || file == QStringLiteral(".") || file == QStringLiteral("..") ||
            file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\')))
            throw KvrError(QStringLiteral("%1 is not a publisher's plan: remove %2").arg(named(planFile), named(work.filePath())));
        if (verb == QStringLiteral("place"))
            plan.place.append(file);
        else if (verb == QStringLiteral("remove"))
            plan.remove.append(file);
        else if (verb == QStringLiteral("copy"))
            plan.copy.append(file);
        else
            throw KvrError(QStringLiteral("%1 is not a publisher's plan: remove %2").arg(named(planFile), named(work.filePath())));
    }
    return plan;
}

QString whereIs(const QDir& folder, const QString& file)
{
    const QString staged = QDir(workPath(folder)).filePath(file);
    return QFileInfo::exists(staged) ? staged : folder.filePath(file);
}

void finish(const QDir& folder, const Plan& plan, const Reached& reached)
{
    carryOut(folder, plan, reached);
}

}  // namespace workfolder
