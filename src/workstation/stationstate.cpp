#include "workstation/stationstate.h"

#include "base/kvrerror.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace stationstate {
namespace {

const QString kColumns = QStringLiteral(
    "ESTACAO, USUARIO, VERSAO_ATUALIZADOR, VERSAO_INSTALADA, VERSAO_EXIGIDA, RESULTADO, ERRO, ORIGEM, BYTES, "
    "ULTIMA_TENTATIVA, DESDE, ULTIMO_SUCESSO");

[[noreturn]] void fail(const QSqlError& error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    throw KvrError(text.trimmed());
}

QSqlQuery run(QSqlDatabase db, const QString& statement, const QVariantList& values = {})
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(statement))
        fail(query.lastError());
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        fail(query.lastError());
    return query;
}

State stateOf(const QSqlQuery& q)
{
    State s;
    s.computer = q.value(0).toString();
    s.user = q.value(1).toString();
    s.updaterVersion = q.value(2).toString();
    s.installed = q.value(3).toString();
    s.required = q.value(4).toString();
    s.result = q.value(5).toString();
    s.error = q.value(6).toString();
    s.source = q.value(7).toString();
    s.bytes = q.value(8).toLongLong();
    s.lastAttempt = q.value(9).toDateTime();
    s.since = q.value(10).toDateTime();
    s.lastSuccess = q.value(11).toDateTime();
    return s;
}

bool tableExists(QSqlDatabase db)
{
    QSqlQuery q = run(db, QStringLiteral("select 1 from rdb$relations where rdb$relation_name = 'ATUALIZAKVR_ESTACAO'"));
    return q.next();
}

}  // namespace

bool State::differsFrom(const State& other) const
{
    return result != other.result || installed != other.installed || required != other.required ||
           error != other.error;
}

void ensureTable(QSqlDatabase db)
{
    if (tableExists(db))
        return;
    QSqlQuery create(db);
    const bool made = create.exec(QStringLiteral(
        "create table ATUALIZAKVR_ESTACAO (ESTACAO varchar(63) not null primary key, USUARIO varchar(63), "
        "VERSAO_ATUALIZADOR varchar(20), VERSAO_INSTALADA varchar(16), VERSAO_EXIGIDA varchar(16), "
        "RESULTADO varchar(10), ERRO varchar(500), ORIGEM varchar(20), BYTES bigint, ULTIMA_TENTATIVA timestamp, "
        "DESDE timestamp, ULTIMO_SUCESSO timestamp)"));
    // Another workstation may have made it meanwhile: then it is there.
    if (!made && !tableExists(db))
        fail(create.lastError());
}

std::optional<State> read(QSqlDatabase db, const QString& computer)
{
    QSqlQuery q = run(db, QStringLiteral("select %1 from ATUALIZAKVR_ESTACAO where ESTACAO = ?").arg(kColumns),
                      {computer});
    if (!q.next())
        return std::nullopt;
    return stateOf(q);
}

void write(QSqlDatabase db, const State& s)
{
    if (!db.transaction())
        fail(db.lastError());
    const bool success = s.result == QStringLiteral("ok");
    // Without the column, an update keeps the last success.
    const QString columns = success ? kColumns : kColumns.section(QStringLiteral(", "), 0, 10);
    const int count = int(columns.count(QLatin1Char(','))) + 1;
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    QVariantList values{s.computer,
                        s.user.left(63),
                        s.updaterVersion,
                        s.installed.left(16),
                        s.required.left(16),
                        s.result,
                        s.error.isEmpty() ? QVariant() : QVariant(s.error.left(500)),
                        s.source.isEmpty() ? QVariant() : QVariant(s.source),
                        s.bytes,
                        s.lastAttempt,
                        s.since};
    if (success)
        values.append(s.lastSuccess);
    try {
        run(db,
            QStringLiteral("update or insert into ATUALIZAKVR_ESTACAO (%1) values (%2) matching (ESTACAO)")
                .arg(columns, marks.join(QStringLiteral(", "))),
            values);
    } catch (const KvrError&) {
        db.rollback();
        throw;
    }
    if (!db.commit())
        fail(db.lastError());
}

QList<State> readAll(QSqlDatabase db)
{
    QSqlQuery q = run(db, QStringLiteral("select %1 from ATUALIZAKVR_ESTACAO").arg(kColumns));
    QList<State> rows;
    while (q.next())
        rows.append(stateOf(q));
    return rows;
}

}  // namespace stationstate
