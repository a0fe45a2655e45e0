#pragma once

#include "installing/putback.h"

#include <QString>

#include <optional>

// A version this workstation installed and has not judged yet: its program
// is watched at its start, and a failed start puts back what the
// installation held before. Kept in the workstation's folder, so that a
// judgement cut short by a killed updater is finished by the next run.
namespace updating {

struct Probation {
    enum class Stage {
        Installing,   // the install is under way; what was there before is known
        Watching,     // installed: the next start of its program is watched
        RollingBack,  // its start failed: what was there before is being put back
    };
    Stage stage = Stage::Installing;
    QString version;
    QString previousVersion;  // the last installed version before it; empty when none
    QString folder;
    installation::Before before;
    bool trial = false;  // this workstation tries it for the site
    QString reason;      // why it is rolled back
};

namespace probation {
// None when there is none, or when the file is damaged (said in the log).
std::optional<Probation> read(const QString& path);
// Throws KvrError naming the file.
void write(const QString& path, const Probation& probation);
}  // namespace probation

}  // namespace updating
