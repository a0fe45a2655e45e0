#pragma once

#include "installing/packagefile.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What a delta holds besides its patches: each file of the target release
// and how the updater gets it from the installed base release. Read from
// "atualizakvr-delta.json" in the delta, written by the maker's publisher.
namespace delta {

inline constexpr auto kManifestName = "atualizakvr-delta.json";
constexpr qint64 kMaxManifest = 8 << 20;
// A zstd patch is applied in memory, the old file and the new side by side:
// past this either side, a file's patch is bsdiff's, which is streamed.
constexpr qint64 kMaxZstdFile = qint64(512) << 20;
constexpr qint64 kMaxPeFile = kMaxZstdFile;

enum class Action {
    Unchanged,  // stays as the base has it
    Patched,    // made from the base's file and a patch
    Whole,      // in the delta as it is
    Removed,    // the base has it, the target not: left alone, as a full package would
};
// PeBsdiff: bsdiff's between the two files labelled (pereferences), for
// x86-64 programs, Windows' (where the name comes from) or Linux's; applied
// in memory like zstd's.
enum class Method { None, Zstd, Bsdiff, PeBsdiff };

struct Entry {
    QString name;
    Action action = Action::Unchanged;
    Method method = Method::None;  // of a patched file
    QString patch;                 // the delta's file a patched or whole file comes from
    qint64 oldSize = -1;           // the base's, when it relies on it
    QByteArray oldSha256;          // lower-case hex
    qint64 newSize = -1;           // the target's, but for a removed file
    QByteArray newSha256;

    // Whether the base's file must be as the manifest says.
    bool reliesOnBase() const { return action == Action::Unchanged || action == Action::Patched; }
};

struct Manifest {
    QString base;
    QString target;
    QList<Entry> entries;

    // The files the install stages, and those the installation keeps as they are.
    QList<installation::File> staged() const;
    QList<installation::File> kept() const;
};

// A file name of an installation: one plain name, not the updater's own
// reserved folder, nothing a path could climb out with. KvrError otherwise.
void requirePlainName(const QString& name, const QString& what);

// The manifest in bytes: every field checked, names plain and unique
// (case aside, as Windows sees them). KvrError saying what is wrong.
Manifest parse(const QByteArray& bytes);
QByteArray serialize(const Manifest& manifest);

QString methodName(Method method);

}  // namespace delta
