#pragma once

#include <QString>

#include <functional>

// What a long step of the publisher tells whoever shows its progress, and
// where it ends when the maker asked it to stop.
namespace progress {

// What is under way ("update_kvrv5532x_5532y.7z: seKvr550.exe, bsdiff"), and
// how far: done of total bytes, total -1 when not known. Called from the
// step's own thread.
using Show = std::function<void(const QString& what, qint64 done, qint64 total)>;

// KvrError when a stop was asked for (Ctrl-C): the step ends there, and the
// publication is left as it was.
void requireGoing();

// requireGoing() for the last time: from here the publication is carried
// out, a stop or not, and an error is no longer one of a stop.
void passLastStop();
// Whether passLastStop() was passed.
bool pastLastStop();

// Shows where the step is, then requireGoing().
void at(const Show& show, const QString& what, qint64 done, qint64 total);

}  // namespace progress
