#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The maker's release index, "atualizakvr-index.json" beside the packages,
// signed like them: which releases the service has, what each package must
// be, and which releases the maker withdrew. Its serial only grows, so an
// older index replayed is told from the current one.
namespace releaseindex {

inline constexpr auto kFileName = "atualizakvr-index.json";
// An index is a few lines a release and a line a file of each delta;
// anything larger is no index.
constexpr qint64 kMaxIndexFile = 8 << 20;
// The highest serial an index may have: the largest whole number its
// readers take exactly.
constexpr qint64 kMaxSerial = qint64(1) << 53;
// A withdrawal's reason is a short text for administrators.
constexpr qsizetype kMaxReason = 300;

QString fileName();
QString signatureName();

struct Release {
    QString version;
    QString package;  // the package's file name
    qint64 size = 0;
    QByteArray sha256;  // lower-case hex
    QString withdrawn;  // why the maker withdrew it; empty while it stands
};

// A base release's file a delta relies on, as the base has it.
struct Relied {
    QString name;
    qint64 size = 0;
    QByteArray sha256;
};

// A delta from base straight to target, "update_kvrv<base>_<target>.7z".
struct Delta {
    QString base;
    QString target;
    QString package;
    qint64 size = 0;
    QByteArray sha256;
    QList<Relied> relies;  // checked on the workstation before it is fetched
};

// A delta's package name, and its name as the package folder and the
// shared folder key it (as a version is keyed).
QString deltaKey(const QString& base, const QString& target);

struct Index {
    qint64 serial = 0;
    QDateTime made;  // UTC
    QList<Release> releases;  // oldest first
    QList<Delta> deltas;
    // After it no workstation installs from this index; invalid for an
    // index made before indexes expired.
    QDateTime expires;  // UTC
    qint64 keys = 0;    // the version of the maker's keys file it was signed under; 0 for none

    const Release* find(const QString& version) const;
    Release* find(const QString& version);
    const Delta* delta(const QString& base, const QString& target) const;
    // A package's listed size and SHA-256 by its file name, a release's or a delta's.
    std::optional<std::pair<qint64, QByteArray>> listed(const QString& package) const;
};

// A new index's expiry unless the maker says otherwise.
constexpr int kDefaultValidityDays = 14;

// Whether two package names name one file on a Windows workstation, which
// does not tell upper from lower case.
bool sameFileName(const QString& a, const QString& b);

// Whether a text may be a withdrawal's reason: one short line.
bool isReason(const QString& text);

// The index in the text; KvrError saying what is wrong with it, also when it
// lists one file name twice (releases and deltas together, in any case).
Index parse(const QByteArray& text);
// The index's text: the same index always gives the same bytes.
QByteArray serialize(const Index& index);

}  // namespace releaseindex
