#pragma once

#include "base/paths.h"

#include <QString>

namespace installation {

// The one name the updater keeps for itself inside the installation folder:
// the staging folder, the swap's backup, the previous version and the record
// of what was installed live there.
extern const QString kReservedName;

// The updater's own places inside an installation folder.
struct Layout {
    explicit Layout(const QString& installationFolder)
        : folder(installationFolder), reserved(joinPath(installationFolder, kReservedName)),
          staging(joinPath(reserved, QStringLiteral("staging"))), backup(joinPath(reserved, QStringLiteral("backup"))),
          previous(joinPath(reserved, QStringLiteral("previous"))), record(joinPath(reserved, QStringLiteral("installed"))),
          delta(joinPath(reserved, QStringLiteral("delta"))),
          backupDiscarded(joinPath(reserved, QStringLiteral("backup-discarded")))
    {
    }
    QString installed(const QString& name) const { return joinPath(folder, name); }
    QString staged(const QString& name) const { return joinPath(staging, name); }
    QString backedUp(const QString& name) const { return joinPath(backup, name); }

    QString folder, reserved, staging, backup, previous, record, delta;
    // Present while a complete swap's backup is being removed rather than
    // kept as the previous version (a repair, a rollback's broken files).
    QString backupDiscarded;
};

}  // namespace installation
