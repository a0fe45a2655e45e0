#pragma once

#include <QString>

#include <optional>

// The versions whose start failed on this workstation and were rolled back:
// never installed here again until an administrator releases them (the
// site's count of releases passes the one seen at the rollback). Kept in the
// workstation's folder.
namespace updating {

class RolledBack {
public:
    struct Entry {
        QString reason;
        qint64 releasesSeen = 0;  // the site's count of administrator's releases at the rollback
        bool siteTold = true;     // the site holds it (or has no trial): false while holding it failed
    };
    explicit RolledBack(QString path) : path_(std::move(path)) {}

    std::optional<Entry> find(const QString& version) const;
    // Throws KvrError naming the file.
    void add(const QString& version, const Entry& entry);
    void lift(const QString& version);

private:
    QString path_;
};

}  // namespace updating
