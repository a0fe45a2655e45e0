#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

#include <cstddef>
#include <utility>

// What the updater's own tables in the site's database share: statements
// with parameters, the database's message as the error, texts cut to what
// a column holds.
namespace sitesql {

// The database's own message. Throws KvrError.
[[noreturn]] void fail(const QSqlError& error);
QString messageOf(const QSqlError& error);
// What a table makes of the database's refusal; it throws.
using Failure = void (*)(const QSqlError& error);
// Prepares the statement, binds the values in order and runs it. A refusal
// goes to failure; KvrError when failure does not throw.
QSqlQuery run(QSqlDatabase db, const QString& statement, const QVariantList& values = {}, Failure failure = fail);
bool tableExists(QSqlDatabase db, const QString& table);
// The longest start of text a column of length characters (bytes, for a
// column without a character set) holds, ending at a character's end.
QString fitting(const QString& text, int length, bool bytes = false);
// A login's name in a GRANT: as written when it is a plain identifier
// (Firebird keeps those in capitals), else quoted.
QString identifier(const QString& name);

// A value's name as the tables write it, from a list of (value, UTF-8 name)
// pairs, and the value a name stands for (fallback for a name not listed).
template <typename E, std::size_t N> QString nameIn(const std::pair<E, const char*> (&names)[N], E value)
{
    for (const auto& [v, name] : names)
        if (v == value)
            return QString::fromUtf8(name);
    return {};
}
template <typename E, std::size_t N>
E namedIn(const std::pair<E, const char*> (&names)[N], const QString& name, E fallback)
{
    for (const auto& [v, known] : names)
        if (name == QString::fromUtf8(known))
            return v;
    return fallback;
}

}  // namespace sitesql
