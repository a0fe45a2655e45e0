#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The publisher's work folder inside the publication folder, under one
// name: files are made there whole, then a plan is written beside them, and
// only then are they renamed into place. A run stopped before its plan
// leaves a folder the next run removes; one stopped after it leaves a
// publication the next run finishes from the plan.
namespace workfolder {

QString name();

struct Plan {
    QStringList place;  // renamed into the publication folder, in this order
    QStringList remove;  // then removed from it
    QStringList copy;  // what the service must get, for the maker's copy list
};

// Called at each moment of carrying a plan out, for tests that stop a run there.
using Reached = std::function<void(const QString& moment)>;

class Work {
public:
    // Made anew in folder. KvrError when it cannot be.
    explicit Work(const QDir& folder);
    // Removed unless its plan was carried out.
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    QString path(const QString& file) const;
    // Writes the plan whole, then carries it out and removes the folder.
    // KvrError naming what cannot be placed or removed.
    void carryOut(const Plan& plan, const Reached& reached);

private:
    QDir folder_;
    QString path_;
    bool done_ = false;
};

// What a stopped run left in folder: its plan, or nothing (a work folder
// without a plan is removed here). KvrError when the work folder is not one.
std::optional<Plan> stopped(const QDir& folder);
// Where a file of the stopped run's plan is now: still in the work folder, or placed.
QString whereIs(const QDir& folder, const QString& file);
// Finishes the stopped run's plan and removes its work folder.
void finish(const QDir& folder, const Plan& plan, const Reached& reached);

}  // namespace workfolder
