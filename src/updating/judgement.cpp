#include "updating/judgement.h"

#include "base/kvrerror.h"
#include "base/log.h"
#include "installing/processes.h"
#include "installing/record.h"
#include "platform/platform.h"
#include "updating/probation.h"
#include "updating/statefile.h"
#include "workstation/textfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

namespace updating {
namespace {

const QString kProgram = QStringLiteral("seKvr550.exe");
const QString kStep = QStringLiteral("AbrirKVR");
constexpr int kLooksPerSecond = 10;

QString programIn(const QString& folder)
{
    return QDir::current().absoluteFilePath(joinPath(folder, kProgram));
}

}  // namespace

Judgement::Judgement(const Locations& locations, const Timing& timing, SitePolicy& policy)
    : locations_(locations), timing_(timing), policy_(policy),
      path_(locations.workstationFile(QStringLiteral("atualizakvr-probation.json")))
{
}

void Judgement::installing(const Required& required, bool trial)
{
    if (required.version == required.lastInstalled)
        return;  // a repair: the version was judged when it came
    if (!required.startsProgram) {
        statefile::remove(path_);  // nothing started here can be watched
        return;
    }
    // An install of this version tried before and cut short (after its swap,
    // before its record) keeps what the folder held before that first try:
    // the folder read now may hold the new version's files already.
    std::optional<Probation> p = probation::read(path_);
    if (!p || p->stage != Probation::Stage::Installing || p->version != required.version ||
        p->folder != required.folder) {
        p = Probation();
        p->version = required.version;
        p->previousVersion = required.lastInstalled;
        p->folder = required.folder;
        p->before = installation::before(required.folder);
    }
    p->trial = trial;
    probation::write(path_, *p);
}

void Judgement::installed(const Required& required)
{
    std::optional<Probation> p = probation::read(path_);
    if (!p || p->version != required.version)
        return;
    p->stage = Probation::Stage::Watching;
    probation::write(path_, *p);
}

std::optional<QString> Judgement::finishCut(const Required& required)
{
    std::optional<Probation> p = probation::read(path_);
    if (!p || p->stage != Probation::Stage::RollingBack)
        return std::nullopt;
    // The workstation was moved to another folder meanwhile: that one is not touched.
    const std::optional<QString> folder = textfile::lastLineIfReadable(
        locations_.workstationFile(QStringLiteral("descompactapasta.txt")), textfile::Trim::Yes);
    if (!folder)
        return std::nullopt;  // read again at the next run
    if (*folder != p->folder) {
        kvrlog::event(kStep, QStringLiteral("the rollback of %1 in \"%2\" is not finished: the installation folder is "
                                            "now another")
                                 .arg(p->version, p->folder));
        statefile::remove(path_);
        return std::nullopt;
    }
    rollBack(*p, required);
    return p->previousVersion;
}

Started Judgement::start(const Required& required, Watcher& watcher)
{
    const QString program = programIn(required.folder);
    std::optional<Probation> p = probation::read(path_);
    // Installing: the updater was killed after the swap, before it could say so.
    if (!p || p->version != required.version || p->folder != required.folder ||
        p->stage == Probation::Stage::RollingBack) {
        processes::startDetached(program);
        return {program, {}};
    }
    // Installing: judged only when the install did finish (the updater was
    // killed after the swap, before it could say so).
    if (p->stage == Probation::Stage::Installing && installation::record::release(p->folder) != p->version) {
        statefile::remove(path_);
        processes::startDetached(program);
        return {program, {}};
    }
    const std::optional<QString> failure = watch(program, p->version, watcher);
    if (failure && failure->isEmpty())
        return {program, {}};  // stopped: the next run judges
    if (!failure) {
        statefile::remove(path_);
        const QString judged = QStringLiteral("%1 started well").arg(p->version);
        kvrlog::event(kStep, judged + QStringLiteral("; it is marked good"));
        policy_.startedWell(required, p->trial);
        return {program, judged};
    }
    p->reason = *failure;
    if (!rollBack(*p, required))
        return {program, QStringLiteral("%1 failed to start: %2").arg(p->version, p->reason)};
    processes::startDetached(program);
    return {program, QStringLiteral("rolled back %1: %2").arg(p->version, p->reason)};
}

std::optional<QString> Judgement::watch(const QString& program, const QString& version, Watcher& watcher)
{
    std::unique_ptr<platform::StartedProgram> started;
    try {
        started = processes::startWatched(program);
    } catch (const KvrError& e) {
        return e.message();
    }
    kvrlog::event(kStep, QStringLiteral("the start of %1 is watched for %2")
                             .arg(version, kvrlog::seconds(double(timing_.probation.count()) / 1000.0)));
    QElapsedTimer clock;
    clock.start();
    const qint64 probation = timing_.probation.count();
    for (;;) {
        // A stop first: the session's end ends the program too, and that
        // end says nothing of the release.
        if (platform::stopRequested()) {
            kvrlog::event(kStep, QStringLiteral("the watch of %1's start ended with the updater; the next run "
                                                "judges it")
                                     .arg(version));
            return QString();
        }
        if (const std::optional<platform::ProgramEnd> end = started->ended()) {
            if (end->clean)
                return std::nullopt;
            return QStringLiteral("the program ended with %1 %2 after its start")
                .arg(end->how, kvrlog::seconds(double(clock.elapsed()) / 1000.0));
        }
        const qint64 elapsed = clock.elapsed();
        if (elapsed >= probation)
            return std::nullopt;
        watcher.watching(QStringLiteral("%1 started; its start is watched for %2 s more")
                             .arg(version)
                             .arg((probation - elapsed + 999) / 1000),
                         int(elapsed * 100 / std::max<qint64>(probation, 1)));
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(1000 / kLooksPerSecond, probation - elapsed)));
    }
}

bool Judgement::rollBack(Probation& p, const Required& required)
{
    p.stage = Probation::Stage::RollingBack;
    probation::write(path_, p);
    const bool earlier = !p.previousVersion.isEmpty() && !p.before.installed.identity.isEmpty();
    if (earlier) {
        installation::putBack(p.before, {p.folder, locations_.journalFile()});
        textfile::saveLines(locations_.workstationFile(QStringLiteral("ultimaversao.txt")), {p.previousVersion});
        kvrlog::event(kStep, QStringLiteral("rolled back %1: %2; %3 is installed again")
                                 .arg(p.version, p.reason, p.previousVersion));
    } else {
        kvrlog::event(kStep, QStringLiteral("%1 failed to start (%2), and there is no earlier version here to go "
                                            "back to")
                                 .arg(p.version, p.reason));
    }
    Required held = required;
    held.version = p.version;
    try {
        policy_.rolledBack(held, p.reason);
        statefile::remove(path_);
    } catch (const KvrError& e) {
        // The version put back still starts; the probation stays, so the next
        // run records the rollback again rather than forget it.
        kvrlog::event(kStep, e.message());
    }
    return earlier;
}

}  // namespace updating
