#include "fetching/download.h"

#include "base/kvrerror.h"
#include "base/paths.h"
#include "fetching/packagestore.h"
#include "fetching/transferprogram.h"
#include "fetching/transferwire.h"

#include <QFileInfo>

namespace download {

QString stoppedMessage()
{
    return QStringLiteral("The transfer was stopped because the updater is ending");
}

QString packageUrl(const QString& base, const QString& version)
{
    return serviceUrl(base, packageFileName(version));
}

QString serviceUrl(const QString& base, const QString& fileName)
{
    if (base.isEmpty())
        throw KvrError(QStringLiteral("No address is set for the download service"));
    if (!base.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
        throw KvrError(QStringLiteral("The download service address \"%1\" is not https").arg(base));
    QString root = base;
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root + QStringLiteral("/downloads/Kvr550/Atualizacao/") + fileName;
}

// The requests run in the transfer program; what they tell is passed on
// here, and the body received is judged here, before the program puts it in
// place or keeps the refusal.
Result fetch(const QString& url, const QString& path, const Options& options, const Acceptance& accept)
{
    TransferProgram program(options.program);
    program.send(transferwire::fetchRequest(url, path, options));
    bool judged = false;
    for (;;) {
        const transferwire::Answer a = program.next(options.stopped);
        switch (a.kind) {
        case transferwire::Answer::Kind::Progress:
            if (options.progress)
                options.progress(a.received, a.total);
            break;
        case transferwire::Answer::Kind::Passed:
            if (options.passed)
                options.passed(a.passage);
            break;
        case transferwire::Answer::Kind::Judge: {
            // As the system compares paths: Qt writes Windows' with forward slashes.
            const QString part = packagestore::partPath(path);
            if (QFileInfo(a.path) != QFileInfo(part))
                throw KvrError(QStringLiteral("The transfer program asked to judge another file than the transfer's"));
            if (program.stopping())
                break;  // it ends without a verdict, keeping no refusal
            std::optional<QString> refusal;
            try {
                accept(part);  // the updater's own name for it
            } catch (const KvrError& e) {
                refusal = e.message();
            }
            // A check cut short by a stop (the archiver's test ended) is no
            // refusal: no verdict, and the next run judges the body again.
            if (refusal && options.stopped && options.stopped())
                break;
            program.send(transferwire::verdict(refusal));
            judged = true;
            break;
        }
        case transferwire::Answer::Kind::Done:
            if (!a.result.notModified && !judged)
                throw KvrError(QStringLiteral("The transfer program put a body in place that the updater did not judge"));
            return a.result;
        case transferwire::Answer::Kind::Failed:
            if (a.notFound)
                throw NotFound(a.message);
            throw KvrError(a.message);
        case transferwire::Answer::Kind::Route:
            throw KvrError(QStringLiteral("The transfer program answered a fetch with proxies"));
        }
    }
}

proxy::Route systemRoute(const QString& program, const QString& url, const std::function<bool()>& stopped)
{
    TransferProgram transfer(program);
    transfer.send(transferwire::routeRequest(url));
    const transferwire::Answer a = transfer.next(stopped);
    if (a.kind == transferwire::Answer::Kind::Failed)
        throw KvrError(a.message);
    if (a.kind != transferwire::Answer::Kind::Route)
        throw KvrError(QStringLiteral("The transfer program answered the proxies' question with something else"));
    return a.route;
}

}  // namespace download
