#include "installing/staging.h"

#include "base/kvrerror.h"
#include "installing/layout.h"
#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace installation {

Staging::Staging(const QString& folder)
{
    const Layout l(folder);
    QDir(l.staging).removeRecursively();
    if (!QDir().mkpath(l.staging))
        throw KvrError(QStringLiteral("Cannot create the staging folder \"%1\"").arg(l.staging));
    platform::markHidden(l.reserved);
    path_ = joinPath(l.staging, QString());
}

Staging::~Staging()
{
    QDir(path_).removeRecursively();
}

void Staging::requireUnpacked(const QList<File>& files) const
{
    QStringList wrong;
    for (const File& file : files) {
        const QFileInfo staged(joinPath(path_, file.name));
        if (!staged.isFile() || staged.size() != file.size)
            wrong << QStringLiteral("\"%1\"").arg(file.name);
    }
    if (wrong.isEmpty())
        return;
    const qsizetype more = wrong.size() - 5;
    if (more > 0)
        wrong = wrong.mid(0, 5) << QStringLiteral("and %1 more").arg(more);
    throw KvrError(QStringLiteral("The archiver did not unpack the whole update; missing or incomplete: %1")
                       .arg(wrong.join(QStringLiteral(", "))));
}

}  // namespace installation
