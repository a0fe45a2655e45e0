#pragma once

#include "fetching/download.h"
#include "fetching/proxy.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What the updater and its transfer program say to each other, a JSON
// object a line: the updater writes one request on the program's input and,
// for a fetch, its verdict on the body received; the program writes what
// happens and how it ended on its output. The updater closing the program's
// input stops the transfer.
namespace transferwire {

// The longest line either side takes.
constexpr qint64 kMaxLine = 1 << 20;

// The updater's side.
QByteArray fetchRequest(const QString& url, const QString& path, const download::Options& options);
QByteArray routeRequest(const QString& url);
// Empty refusal: the received body is accepted.
QByteArray verdict(const std::optional<QString>& refusal);

// A line of the program's.
struct Answer {
    enum class Kind { Progress, Passed, Judge, Route, Done, Failed };
    Kind kind = Kind::Failed;
    qint64 received = 0;  // Progress
    qint64 total = -1;
    proxy::Passage passage;  // Passed
    QString path;            // Judge: the received body's file, for the updater's acceptance
    proxy::Route route;      // Route: the system's answer
    download::Result result;  // Done
    QString message;          // Failed
    bool notFound = false;
};
// Throws KvrError for a line that is no answer.
Answer answer(const QByteArray& line);

// The program's side.
struct Request {
    bool route = false;  // the system's proxies for url, or a fetch
    QString url;
    QString path;
    download::Options options;  // without its functions; progress and passed say whether they are wanted
};
// Throws KvrError for a line that is no request.
Request request(const QByteArray& line);
std::optional<QString> refusalIn(const QByteArray& verdictLine);

QByteArray progress(qint64 received, qint64 total);
QByteArray passed(const proxy::Passage& passage);
QByteArray judge(const QString& path);
QByteArray route(const proxy::Route& route);
QByteArray done(const download::Result& result);
QByteArray failed(const QString& message, bool notFound);

}  // namespace transferwire
