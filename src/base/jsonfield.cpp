#include "base/jsonfield.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>


namespace jsonfield {

QJsonObject document(const QByteArray& bytes, qint64 maxBytes, Fail fail)
{
    if (bytes.size() > maxBytes)
        fail(QStringLiteral("it is larger than %1 bytes").arg(maxBytes));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object"));
    return document.object();
}

QString text(const QJsonObject& o, const QString& key, Fail fail)
{
    const QJsonValue value = o.value(key);
    if (!value.isString())
        fail(QStringLiteral("\"%1\" is not a text").arg(key));
    return value.toString();
}

qint64 wholeNumber(const QJsonObject& o, const QString& key, qint64 least, Fail fail)
{
    // Read as an integer: through a double, 2^53 + 1 would pass as 2^53.
    const QJsonValue value = o.value(key);
    const qint64 number = value.toInteger(-1);
    if (!value.isDouble() || number < least || number > kMaxWholeNumber || value.toInteger(0) != number)
        fail(QStringLiteral("\"%1\" is not a whole number from %2 to %3").arg(key).arg(least).arg(kMaxWholeNumber));
    return number;
}

bool isSha256(const QString& value)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(value).hasMatch();
}

}  // namespace jsonfield
