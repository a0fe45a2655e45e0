#include "base/jsonfield.h"

#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>

namespace jsonfield {

QString text(const QJsonObject& o, const QString& key, Fail fail)
{
    const QJsonValue value = o.value(key);
    if (!value.isString())
        fail(QStringLiteral("\"%1\" is not a text").arg(key));
    return value.toString();
}

qint64 wholeNumber(const QJsonObject& o, const QString& key, qint64 least, Fail fail)
{
    constexpr double kMaxExact = 9007199254740992.0;
    const QJsonValue value = o.value(key);
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < double(least) || number > kMaxExact || std::floor(number) != number)
        fail(QStringLiteral("\"%1\" is not a whole number of at least %2").arg(key).arg(least));
    return qint64(number);
}

bool isSha256(const QString& value)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(value).hasMatch();
}

}  // namespace jsonfield
