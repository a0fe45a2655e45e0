#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <optional>

// The maker's release index, "atualizakvr-index.json" beside the packages,
// signed like them: which releases the service has, what each package must
// be, and which releases the maker withdrew. Its serial only grows, so an
// older index replayed is told from the current one.
namespace releaseindex {

inline constexpr auto kFileName = "atualizakvr-index.json";
// An index is a few lines a release; anything larger is no index.
constexpr qint64 kMaxIndexFile = 1 << 20;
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

struct Index {
    qint64 serial = 0;
    QDateTime made;  // UTC
    QList<Release> releases;  // oldest first
    // What later formats add (deltas among releases) is kept as it came.
    QJsonArray deltas;

    const Release* find(const QString& version) const;
    Release* find(const QString& version);
};

// Whether a text may be a withdrawal's reason: one short line.
bool isReason(const QString& text);

// The index in the text; KvrError saying what is wrong with it.
Index parse(const QByteArray& text);
// The index's text: the same index always gives the same bytes.
QByteArray serialize(const Index& index);

}  // namespace releaseindex
