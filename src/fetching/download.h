#pragma once

#include "base/kvrerror.h"
#include "fetching/proxy.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>

// One HTTPS transfer of an update package to a file, made by the transfer
// program (atualizakvr-transferir) in a process of its own.
namespace download {

// received and total in bytes; total is -1 while the service has not said it.
using ProgressReport = std::function<void(qint64 received, qint64 total)>;

struct Options {
    QString program;   // the transfer program's path
    QString caBundle;  // extra certificate authorities besides the system's
    std::chrono::milliseconds connectTimeout{30000};
    long stallBytesPerSecond = 1024;
    std::chrono::seconds stallTime{60};
    qint64 maxBytes = 0;  // a longer transfer is cut
    QString tooLarge;     // what a cut says; empty: the package limit's own words
    int retries = 3;      // requests after a transfer that broke having brought data
    ProgressReport progress;
    // Asked while the transfer runs; true ends it, keeping what arrived.
    std::function<bool()> stopped;
    // What acceptance rests on besides the body. A refused body is kept in
    // mind with it, and while the service still has that body and the basis
    // is the same, it is not fetched again.
    QByteArray refusalBasis;
    // The proxies the requests go through (a tunnel: certificates stay
    // checked end to end with the service), in order: one that cannot be
    // reached gives way to the next.
    proxy::Route proxy;
    // Told how each request got through, or which entry it failed at last.
    std::function<void(const proxy::Passage&)> passed;
};

// Checks the received file (its path) is what was asked for; throws
// KvrError saying why not.
using Acceptance = std::function<void(const QString&)>;

// What a fetch did, for the log.
struct Result {
    bool notModified = false;
    qint64 received = 0;     // body bytes over all requests
    qint64 resumedFrom = 0;  // where the first request continued an earlier part, 0 when it did not
    int requests = 0;
};

// The package's address on the download service. Throws KvrError when the
// deployment set no address or one that is not https.
QString packageUrl(const QString& base, const QString& version);
// The address of another file beside the packages (the release index).
QString serviceUrl(const QString& base, const QString& fileName);

// What a transfer stopped by the updater's end says.
QString stoppedMessage();

// The service has no such file (404 or 410).
class NotFound : public KvrError {
public:
    using KvrError::KvrError;
};

// Fetches url to path. The body gathers in the part file beside path, which a
// transfer that ends early leaves for the next one to continue; it replaces
// path only when complete and accepted by accept. When path already holds a
// package, the request is conditional on the validators the server sent with
// it, and "not modified" leaves it in place. When there is none and a body
// was refused before, the request is conditional on that body: while the
// service still has it, the earlier refusal is raised again without a body
// being fetched. Throws KvrError with the cause.
Result fetch(const QString& url, const QString& path, const Options& options, const Acceptance& accept);

// The system's proxies for url (see proxy::Chooser), asked through the
// transfer program. KvrError when it cannot say.
// A stop ends the question (KvrError).
proxy::Route systemRoute(const QString& program, const QString& url, const std::function<bool()>& stopped);

}  // namespace download
