#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The workstation's one-line text files, read and written as the KVR tools
// have always done it on Windows.
namespace textfile {

enum class Trim { No, Yes };

// The file's last line (line ends CR LF or LF, a lone CR dropped, Ctrl-Z ends
// the file), trimmed when asked; nothing when the file holds no line.
// Throws KvrError with the I/O error text.
std::optional<QString> lastLine(const QString& path, Trim trim);

// Creates the file anew, empty.
void rewrite(const QString& path);

// Loads every line (ends CR, LF or CR LF) and saves lines each ending in
// CR LF, with the stream error texts: Cannot open file / Cannot create file.
QStringList loadLines(const QString& path);
void saveLines(const QString& path, const QStringList& lines);

// The I/O error text for an OS error number on a file.
QString ioErrorMessage(int error, const QString& path);

// Workstation files come from Windows (ANSI) or from here (UTF-8).
QString decode(const QByteArray& bytes);

}  // namespace textfile
