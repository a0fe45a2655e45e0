#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The workstation's one-line text files, read and written as the KVR tools
// have always done it on Windows. Only regular files of at most
// kMaxFileSize bytes are read; anything else is an error that names the file.
namespace textfile {

constexpr qint64 kMaxFileSize = 1024 * 1024;

enum class Trim { No, Yes };

// The file's last line (line ends CR LF or LF, a lone CR dropped, Ctrl-Z ends
// the file), trimmed when asked; nothing when the file holds no line.
// Throws KvrError with the I/O error text.
std::optional<QString> lastLine(const QString& path, Trim trim);
// The same, nothing when the file cannot be read: for a look ahead that
// leaves the step reading it to say what is wrong.
std::optional<QString> lastLineIfReadable(const QString& path, Trim trim);
// The last line of a file's bytes, by the same rules.
std::optional<QString> lastLineOf(QByteArray bytes, Trim trim);

// The file's bytes, with the same rules as lastLine; nothing when the OS
// cannot open it.
std::optional<QByteArray> readIfPresent(const QString& path);

// Creates the file anew, empty; a link in its place is replaced.
void rewrite(const QString& path);

// Loads every line (ends CR, LF or CR LF) and saves lines each ending in
// CR LF, with the stream error texts: Cannot open file / Cannot create file.
// Saving writes the file beside it first, as replacementPath, and renames it
// into place, so a failed save leaves the old file whole and a link named
// like the file is replaced, not followed.
QStringList loadLines(const QString& path);
void saveLines(const QString& path, const QStringList& lines);
QString replacementPath(const QString& path);

// The I/O error text for an OS error on a file.
QString ioErrorMessage(int error, const QString& path);

// Workstation files come from Windows (ANSI) or from here (UTF-8): UTF-8
// when the bytes are valid UTF-8, the ANSI code page otherwise.
QString decode(const QByteArray& bytes);

}  // namespace textfile
