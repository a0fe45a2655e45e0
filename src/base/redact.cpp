#include "base/redact.h"

#include <QRegularExpression>

namespace redact {

QString credentials(const QString& text)
{
    // Between quotes, as libcurl and Qt quote what they were given, the user
    // information runs to the last '@' before the closing quote of the same kind: a password
    // may hold blanks, '/', ':' or an '@' of its own. Elsewhere it runs to
    // the last '@' before a blank. Taking too much hides part of a message,
    // never a secret.
    static const QRegularExpression quoted(
        QStringLiteral("(['\"])([A-Za-z][A-Za-z0-9+.\\-]*://)(?:(?!\\1)[^\\r\\n])*@"));
    static const QRegularExpression bare(QStringLiteral("([A-Za-z][A-Za-z0-9+.\\-]*://)[^\\s'\"]*@"));
    QString cleaned = text;
    cleaned.replace(quoted, QStringLiteral("\\1\\2"));
    cleaned.replace(bare, QStringLiteral("\\1"));
    return cleaned;
}

}  // namespace redact
