#include "publishing/windowsnames.h"

#include "base/kvrerror.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QHash>
#include <QRegularExpression>

namespace windowsnames {

QString whyNot(const QString& name)
{
    // Where names are UTF-8 bytes, bytes that are no UTF-8 make a name no
    // tool can give back as it was.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8.decode(QFile::encodeName(name));
    if (name.contains(QChar::ReplacementCharacter) || !name.isValidUtf16() ||
        (QFile::encodeName(QStringLiteral("\u00e9")) == "\xc3\xa9" && utf8.hasError()))
        return QStringLiteral("its name is not valid text");
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("it holds a control character");
    static const QRegularExpression reserved(QStringLiteral("[<>:\"/\\\\|?*]"));
    if (const QRegularExpressionMatch m = reserved.match(name); m.hasMatch())
        return QStringLiteral("Windows does not allow '%1' in a file name").arg(m.captured());
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return QStringLiteral("Windows drops a '.' or a blank at a name's end");
    if (name.size() > 255)
        return QStringLiteral("it is longer than the 255 characters Windows allows");
    // A device's name, also with an extension and blanks before it, opens
    // the device on Windows, never a file.
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9\\x{b9}\\x{b2}\\x{b3}]|LPT[0-9\\x{b9}\\x{b2}\\x{b3}]|CONIN\\$|CONOUT\\$)"
                       " *(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    if (device.match(name).hasMatch())
        return QStringLiteral("it is the name of a Windows device");
    return {};
}

void require(const QStringList& names, const QString& folder)
{
    QHash<QString, QString> folded;
    for (const QString& name : names) {
        const QString path = QDir::toNativeSeparators(QDir(folder).filePath(name));
        if (const QString why = whyNot(name); !why.isEmpty())
            throw KvrError(QStringLiteral("%1 cannot be a file on a Windows workstation: %2").arg(path, why));
        const QString other = folded.value(name.toCaseFolded());
        if (!other.isEmpty())
            throw KvrError(QStringLiteral("%1 and %2 are one file on a Windows workstation, which does not tell "
                                          "upper from lower case")
                               .arg(path, QDir::toNativeSeparators(QDir(folder).filePath(other))));
        folded.insert(name.toCaseFolded(), name);
    }
}

}  // namespace windowsnames
