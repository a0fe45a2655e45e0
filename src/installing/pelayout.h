#pragma once

#include <QByteArrayView>
#include <QList>

#include <optional>

// Where a Windows x86-64 program or DLL keeps its code and its tables of
// addresses, read strictly from its headers.
namespace pelayout {

struct Code {
    qint64 offset = 0;  // in the file
    qint64 size = 0;
    qint64 address = 0;  // relative to the image's base, as loaded
};

// An array of 32-bit addresses in the image, in the file.
struct Addresses {
    qint64 offset = 0;
    qint64 count = 0;
};

// Where a section is loaded and where its bytes are in the file.
struct Section {
    qint64 address = 0;
    qint64 offset = 0;
};

struct Layout {
    qint64 imageSize = 0;     // the loaded image's, at most 1 GiB
    QList<Section> sections;  // in the headers' order
    QList<Code> code;         // in file order, apart from each other (in the image too) and from the headers
    // The functions' unwind table and the exports' addresses and names, where
    // they lie whole in a section's bytes apart from the headers and the code.
    QList<Addresses> addresses;
    // The COFF symbol table's values that are offsets in a section (each
    // function's, where the linker left the table in), in the file, in order;
    // only where the table lies whole past every section's bytes.
    QList<qint64> symbolValues;
};

// None for anything else, or anything out of place: a cut or odd header, a
// section outside the file or the image, code sections that overlap.
std::optional<Layout> read(QByteArrayView file);

// Whether code sections lie apart from each other in the file and in the
// image, as every program's do (both readers ask); where they do, they are
// left in file order.
bool apart(QList<Code>& code);

}  // namespace pelayout
