#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// An x86-64 program's references in its code (calls, jumps, branches
// and RIP-relative operands) turned into labels: where a change moves code,
// the references across the move change, but the labels, the targets' ranks
// among all the file's targets, mostly stay. A byte diff of two labelled
// files is then smaller. The labelled file is the program with each
// reference's 32 bits replaced by its label, then the targets and the
// references' offsets (each as the gap from the one before) and their two
// counts: restoring needs no header of the program, so any bytes come back.
namespace pereferences {

// Whether labelled() takes the file: a Windows x86-64 program or DLL
// (pelayout), or a Linux x86-64 program or library (elflayout).
bool isProgram(QByteArrayView file);

// None when the file is not such a program. Labels follow
// alignedWith's where it is such a program (the old file, when the new one is
// labelled for a patch), their ranks among the program's targets otherwise.
std::optional<QByteArray> labelled(QByteArrayView program, QByteArrayView alignedWith = {});

// The program back, bit for bit, in place of the labelled bytes; it must be
// size bytes. KvrError when the bytes are not a labelled program.
QByteArray restored(QByteArray labelled, qint64 size);

}  // namespace pereferences
