#include "base/version.h"

#include "base/kvrerror.h"

namespace version {

bool isSafe(const QString& version)
{
    if (version.contains(QStringLiteral("..")) || version.endsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : version) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.' ||
                        u == u'-' || u == u'_';
        if (!ok)
            return false;
    }
    return true;
}

void requireSafe(const QString& version)
{
    if (!isSafe(version))
        throw KvrError(QStringLiteral("Invalid version \"%1\": a version may hold only letters, digits, "
                                      "'.', '-' and '_', and ends in no '.'")
                           .arg(version));
}

}  // namespace version
