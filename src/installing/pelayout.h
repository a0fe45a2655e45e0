#pragma once

#include <QByteArrayView>
#include <QList>

#include <optional>

// Where a Windows x86-64 program or DLL keeps its code, read from its
// headers alone, so that a file whose code bytes were rewritten reads the same.
namespace pelayout {

struct Code {
    qint64 offset = 0;  // in the file
    qint64 size = 0;
    qint64 address = 0;  // relative to the image's base, as loaded
};

struct Layout {
    qint64 imageSize = 0;  // the loaded image's, at most 1 GiB
    QList<Code> code;      // in file order, apart from each other and from the headers
};

// None for anything else, or anything out of place: a cut or odd header, a
// section outside the file or the image, code sections that overlap.
std::optional<Layout> read(QByteArrayView file);

}  // namespace pelayout
