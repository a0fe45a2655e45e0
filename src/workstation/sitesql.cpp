#include "workstation/sitesql.h"

#include "base/kvrerror.h"

#include <QRegularExpression>

namespace sitesql {

QString messageOf(const QSqlError& error)
{
    return (error.databaseText().isEmpty() ? error.text() : error.databaseText()).trimmed();
}

void fail(const QSqlError& error)
{
    throw KvrError(messageOf(error));
}

QSqlQuery run(QSqlDatabase db, const QString& statement, const QVariantList& values, Failure failure)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const bool ran = query.prepare(statement) && [&] {
        for (const QVariant& value : values)
            query.addBindValue(value);
        return query.exec();
    }();
    if (!ran) {
        failure(query.lastError());
        fail(query.lastError());
    }
    return query;
}

bool tableExists(QSqlDatabase db, const QString& table)
{
    return run(db, QStringLiteral("select 1 from rdb$relations where rdb$relation_name = ?"), {table}).next();
}

QString fitting(const QString& text, int length, bool bytes)
{
    qsizetype used = 0;
    qsizetype end = 0;
    for (qsizetype i = 0; i < text.size();) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        used += bytes ? text.mid(i, units).toUtf8().size() : 1;
        if (used > length)
            break;
        i += units;
        end = i;
    }
    return text.left(end);
}

QString identifier(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z][A-Za-z0-9_$]*$"));
    if (plain.match(name).hasMatch())
        return name.toUpper();
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

}  // namespace sitesql
