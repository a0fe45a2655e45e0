#pragma once

#include <QString>
#include <chrono>
#include <functional>

// One HTTPS transfer of an update package to a file.
namespace download {

struct Options {
    QString caBundle;  // extra certificate authorities besides the system's
    std::chrono::milliseconds connectTimeout{30000};
    long stallBytesPerSecond = 1024;
    std::chrono::seconds stallTime{60};
    qint64 maxBytes = 0;  // a longer transfer is cut
};

// Checks the received file (its path) is what was asked for; throws
// KvrError saying why not.
using Acceptance = std::function<void(const QString&)>;

// The package's address on the download service. Throws KvrError when the
// deployment set no address or one that is not https.
QString packageUrl(const QString& base, const QString& version);

// Fetches url to path. The body goes to a temporary file beside path and
// replaces path only when the transfer succeeded and accept accepts it. When path already holds a
// package, the request is conditional on the validators the server sent with
// it, and "not modified" leaves it in place. Throws KvrError with the cause.
void fetch(const QString& url, const QString& path, const Options& options, const Acceptance& accept);

}  // namespace download
