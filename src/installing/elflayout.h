#pragma once

#include "installing/pelayout.h"

#include <QByteArrayView>

#include <optional>

// Where a Linux x86-64 program or shared library (ELF64) keeps its code, read
// strictly from its section headers, in the terms of a Windows program's
// layout: addresses are the ones it is linked at.
namespace elflayout {

// None for anything else, or anything out of place: a cut or odd header,
// sections outside the file, code sections that overlap, an image past 1 GiB.
std::optional<pelayout::Layout> read(QByteArrayView file);

}  // namespace elflayout
