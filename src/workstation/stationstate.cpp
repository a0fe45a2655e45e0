#include "workstation/stationstate.h"

#include "base/kvrerror.h"
#include "workstation/sitesql.h"

#include <QSqlError>
#include <QMap>
#include <QSqlQuery>
#include <QVariant>

namespace stationstate {
namespace {

using sitesql::fail;
using sitesql::identifier;
using sitesql::run;

const QString kColumns = QStringLiteral(
    "ESTACAO, USUARIO, VERSAO_ATUALIZADOR, VERSAO_INSTALADA, VERSAO_EXIGIDA, RESULTADO, ERRO, ORIGEM, BYTES, "
    "ULTIMA_TENTATIVA, DESDE, ULTIMO_SUCESSO");

State stateOf(const QSqlQuery& q)
{
    State s;
    s.computer = q.value(0).toString();
    s.user = q.value(1).toString();
    s.updaterVersion = q.value(2).toString();
    s.installed = q.value(3).toString();
    s.required = q.value(4).toString();
    s.result = resultNamed(q.value(5).toString());
    s.error = q.value(6).toString();
    s.source = sourceNamed(q.value(7).toString());
    s.bytes = q.value(8).toLongLong();
    s.lastAttempt = q.value(9).toDateTime();
    s.since = q.value(10).toDateTime();
    s.lastSuccess = q.value(11).toDateTime();
    return s;
}

bool tableExists(QSqlDatabase db)
{
    return sitesql::tableExists(db, QStringLiteral("ATUALIZAKVR_ESTACAO"));
}

// Sized for what Windows allows: a DNS name of 253 characters, a user name
// of 256 (UNLEN). The key stays within what an index of a 4 KiB page holds.
const QString kCreate = QStringLiteral(
    "create table ATUALIZAKVR_ESTACAO (ESTACAO varchar(253) character set UTF8 not null primary key, "
    "USUARIO varchar(256) character set UTF8, VERSAO_ATUALIZADOR varchar(20), VERSAO_INSTALADA varchar(16), "
    "VERSAO_EXIGIDA varchar(16), RESULTADO varchar(10), ERRO varchar(500) character set UTF8, "
    "ORIGEM varchar(20) character set UTF8, BYTES bigint, ULTIMA_TENTATIVA timestamp, DESDE timestamp, "
    "ULTIMO_SUCESSO timestamp)");
// The text columns as the table above makes them; an earlier table is widened to these.
const struct {
    const char* name;
    const char* type;
    int length;
} kWide[] = {
    {"ESTACAO", "varchar(253) character set UTF8", 253},
    {"USUARIO", "varchar(256) character set UTF8", 256},
    {"ERRO", "varchar(500) character set UTF8", 500},
    {"ORIGEM", "varchar(20) character set UTF8", 20},
};

QMap<QString, Column> columnsOf(QSqlDatabase db)
{
    QSqlQuery q = run(db, QStringLiteral(
                              "select trim(rf.rdb$field_name), f.rdb$character_length, f.rdb$field_length, "
                              "coalesce(f.rdb$character_set_id, 0) from rdb$relation_fields rf join rdb$fields f on "
                              "f.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = 'ATUALIZAKVR_ESTACAO'"));
    QMap<QString, Column> columns;
    while (q.next()) {
        const int charset = q.value(3).toInt();
        const bool bytes = charset == 0 || charset == 1;  // NONE, OCTETS
        columns.insert(q.value(0).toString(), {bytes ? q.value(2).toInt() : q.value(1).toInt(), bytes});
    }
    return columns;
}

QString fitting(const QString& text, const Column& column)
{
    return sitesql::fitting(text, column.length, column.bytes);
}

void dropPrimaryKey(QSqlDatabase db)
{
    QSqlQuery q = run(db, QStringLiteral("select trim(rdb$constraint_name) from rdb$relation_constraints where "
                                         "rdb$relation_name = 'ATUALIZAKVR_ESTACAO' and rdb$constraint_type = 'PRIMARY KEY'"));
    if (q.next()) {
        const QString name = q.value(0).toString();
        q = QSqlQuery();
        run(db, QStringLiteral("alter table ATUALIZAKVR_ESTACAO drop constraint \"%1\"")
                    .arg(QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\""))));
    }
}

}  // namespace

namespace {
const std::pair<Result, const char*> kResults[] = {
    {Result::Ok, "ok"}, {Result::Error, "erro"}, {Result::Waiting, "aguardando"}, {Result::Held, "retida"}};
const std::pair<Source, const char*> kSources[] = {{Source::None, ""},
                                                   {Source::Service, "serviço"},
                                                   {Source::SharedFolder, "pasta compartilhada"},
                                                   {Source::AlreadyInstalled, "já instalado"},
                                                   {Source::Delta, "delta"}};
}  // namespace

QString nameOf(Result result)
{
    return sitesql::nameIn(kResults, result);
}

QString nameOf(Source source)
{
    return sitesql::nameIn(kSources, source);
}

Result resultNamed(const QString& name)
{
    return sitesql::namedIn(kResults, name, Result::Error);
}

Source sourceNamed(const QString& name)
{
    return sitesql::namedIn(kSources, name, Source::None);
}

const QString kCreateCommand = QStringLiteral("atualizakvr-estacoes --create-table");

bool State::differsFrom(const State& other) const
{
    return result != other.result || installed != other.installed || required != other.required ||
           error != other.error;
}

Table ensureTable(QSqlDatabase db)
{
    if (!tableExists(db)) {
        QSqlQuery create(db);
        // Another workstation may have made it meanwhile: then it is there.
        if (!create.exec(kCreate) && !tableExists(db)) {
            const QSqlError error = create.lastError();
            throw TableMissing((error.databaseText().isEmpty() ? error.text() : error.databaseText()).trimmed());
        }
    }
    const QMap<QString, Column> columns = columnsOf(db);
    return {columns.value(QStringLiteral("ESTACAO")), columns.value(QStringLiteral("USUARIO")),
            columns.value(QStringLiteral("ERRO"))};
}

QStringList createAndGrant(QSqlDatabase db, const QString& login)
{
    QStringList done;
    if (!tableExists(db)) {
        run(db, kCreate);
        done.append(QStringLiteral("created ATUALIZAKVR_ESTACAO"));
    } else {
        const QMap<QString, Column> before = columnsOf(db);
        for (const auto& wide : kWide) {
            const Column now = before.value(QString::fromLatin1(wide.name));
            if (!now.bytes && now.length >= wide.length)
                continue;
            // The key's column changes only without its constraint.
            const bool key = QLatin1String(wide.name) == QLatin1String("ESTACAO");
            if (key)
                dropPrimaryKey(db);
            run(db, QStringLiteral("alter table ATUALIZAKVR_ESTACAO alter %1 type %2")
                        .arg(QLatin1String(wide.name), QLatin1String(wide.type)));
            if (key)
                run(db, QStringLiteral("alter table ATUALIZAKVR_ESTACAO add primary key (ESTACAO)"));
            done.append(QStringLiteral("widened ATUALIZAKVR_ESTACAO.%1 to %2")
                            .arg(QLatin1String(wide.name), QLatin1String(wide.type)));
        }
    }
    if (!login.isEmpty()) {
        run(db, QStringLiteral("grant select, insert, update on ATUALIZAKVR_ESTACAO to user %1").arg(identifier(login)));
        done.append(QStringLiteral("granted select, insert, update on ATUALIZAKVR_ESTACAO to %1").arg(identifier(login)));
    }
    return done;
}

std::optional<State> read(QSqlDatabase db, const QString& computer)
{
    QSqlQuery q = run(db, QStringLiteral("select %1 from ATUALIZAKVR_ESTACAO where ESTACAO = ?").arg(kColumns),
                      {computer});
    if (!q.next())
        return std::nullopt;
    return stateOf(q);
}

void write(QSqlDatabase db, const Table& table, const State& s)
{
    if (fitting(s.computer, table.station) != s.computer)
        throw KvrError(QStringLiteral("the computer's name \"%1\" is longer than the column ESTACAO holds (%2 %3); the "
                                      "database's owner widens it with: %4")
                           .arg(s.computer)
                           .arg(table.station.length)
                           .arg(table.station.bytes ? QStringLiteral("bytes") : QStringLiteral("characters"),
                                kCreateCommand));
    if (!db.transaction())
        fail(db.lastError());
    const bool success = s.result == Result::Ok;
    // Without the column, an update keeps the last success.
    const QString columns = success ? kColumns : kColumns.section(QStringLiteral(", "), 0, 10);
    const int count = int(columns.count(QLatin1Char(','))) + 1;
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    QVariantList values{s.computer,
                        fitting(s.user, table.user),
                        s.updaterVersion,
                        s.installed.left(16),
                        s.required.left(16),
                        nameOf(s.result),
                        s.error.isEmpty() ? QVariant() : QVariant(fitting(s.error, table.error)),
                        s.source == Source::None ? QVariant() : QVariant(nameOf(s.source)),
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
