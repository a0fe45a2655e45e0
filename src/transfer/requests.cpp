#include "transfer/requests.h"

#include "base/kvrerror.h"
#include "fetching/packagestore.h"
#include "fetching/partfile.h"
#include "fetching/validators.h"
#include "workstation/locations.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace requests {

using download::Options;
using download::Result;
using download::NotFound;

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How one request ended.
enum class Ending {
    Complete,     // the part holds the whole body
    NotModified,  // the package beside the part is current
    StartOver,    // the part cannot be continued: ask for the whole body
    Broken,       // the connection ended after bringing data: continue where it stopped
    Failed,       // nothing to continue
    Refused,      // the body is over the limit
    NextProxy,    // the proxy could not be reached: ask again through the next one
};

// libcurl answers a 407 with the logged-on user's own credentials where it
// can (SSPI on Windows), as the system's own transfers do.
bool ownCredentials()
{
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI) != 0;
}

// The scheme word of a Proxy-Authorization header among the request headers,
// and nothing of the credentials after it.
QByteArray proxyScheme(const QByteArray& headers)
{
    static const QByteArray field = "\nproxy-authorization:";
    const qsizetype at = headers.toLower().indexOf(field);
    if (at < 0)
        return {};
    const QByteArray rest = headers.mid(at + field.size()).trimmed();
    return rest.left(rest.indexOf(' '));
}

// A 206 continues the part only with "bytes <offset>-<total - 1>/<total>".
bool continuesPart(const QByteArray& contentRange, qint64 offset, qint64 total)
{
    static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(contentRange.trimmed()));
    return m.hasMatch() && m.captured(1).toLongLong() == offset && m.captured(2).toLongLong() == total - 1 &&
           m.captured(3).toLongLong() == total;
}

// The requests of one fetch, over one libcurl handle and into one part file.
class Transfer {
public:
    Transfer(CURL* curl, PartFile& part, const Options& options) : curl_(curl), part_(part), options_(options)
    {
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, options_.progress || options_.stopped ? 0L : 1L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, detail_);
        curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
        useEntry(0);
    }

    // One request: a continuation of the part when it can be continued, else
    // the whole body, conditional on condition when that is set.
    Ending perform(const QByteArray& condition)
    {
        now_ = {};
        *detail_ = '\0';
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        QByteArray range;
        if (part_.resumable()) {
            now_.offset = part_.size();
            range = QByteArray::number(now_.offset) + '-';
            headers.reset(curl_slist_append(nullptr, "If-Range: " + part_.validators().rangeValidator()));
        } else if (!condition.isEmpty()) {
            headers.reset(curl_slist_append(nullptr, condition.constData()));
        }
        curl_easy_setopt(curl_, CURLOPT_RANGE, range.isEmpty() ? nullptr : range.constData());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
        const CURLcode rc = curl_easy_perform(curl_);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        const Ending end = ending(rc);
        if (end != Ending::NextProxy && options_.passed)
            options_.passed({entry_, scheme_, unreachable_, !lastUnreachable_});
        return end;
    }

    const QString& cause() const { return now_.cause; }
    bool notFound() const { return now_.notFound; }
    qint64 received() const { return now_.received; }
    qint64 resumedFrom() const { return now_.continued ? now_.offset : 0; }

private:
    // What the request under way has brought.
    struct Request {
        QString cause;
        qint64 offset = 0;  // where it continues the part
        qint64 total = -1;
        qint64 received = 0;
        bool begun = false;
        bool writing = false;
        bool continued = false;
        bool startOver = false;
        bool tooLarge = false;
        bool stopped = false;
        bool notFound = false;
    };

    // Sends the requests through the route's entry: a proxy with the
    // credentials for it, or straight to the service whatever the
    // environment says.
    void useEntry(int entry)
    {
        entry_ = entry;
        scheme_.clear();
        const proxy::Route& route = options_.proxy;
        const QString address = route.entries.value(entry);
        curl_easy_setopt(curl_, CURLOPT_PROXY, address.toUtf8().constData());
        if (address.isEmpty())
            return;
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, route.noProxy.toUtf8().constData());
        if (!route.user.isEmpty()) {
            curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, CURLAUTH_ANY);  // libcurl picks among the schemes offered
            curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, route.user.toUtf8().constData());
            curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, route.password.toUtf8().constData());
        } else if (ownCredentials()) {
            curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, CURLAUTH_NTLM | CURLAUTH_NEGOTIATE);
            curl_easy_setopt(curl_, CURLOPT_PROXYUSERPWD, ":");
        }
        // Only to learn the scheme the credentials went by.
        curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    }

    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        if (type == CURLINFO_HEADER_OUT)
            if (QByteArray scheme = proxyScheme(QByteArray(data, qsizetype(size))); !scheme.isEmpty())
                t->scheme_ = std::move(scheme);
        return 0;
    }

    // A proxy that would not let the request through: why, naming the proxy
    // and the user, never the password. One that cannot be reached gives way
    // to the route's next entry.
    std::optional<Ending> proxyFailed(CURLcode rc)
    {
        long answer = 0;
        curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &answer);
        const proxy::Route& route = options_.proxy;
        const QString name = proxy::Route::nameOf(route.entries.value(entry_));
        if (answer == 407) {
            now_.cause = !route.user.isEmpty()
                             ? QStringLiteral("The proxy %1 refused the credentials of \"%2\"").arg(name, route.user)
                         : ownCredentials() && !scheme_.isEmpty()
                             ? QStringLiteral("The proxy %1 refused the credentials of the logged-on user").arg(name)
                             : QStringLiteral("The proxy %1 asks for credentials (407)").arg(name);
            return Ending::Failed;
        }
        if (rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_PROXY)
            return std::nullopt;
        now_.cause = QStringLiteral("The proxy %1 cannot be reached: %2")
                         .arg(name, QString::fromUtf8(*detail_ ? detail_ : curl_easy_strerror(rc)));
        if (entry_ + 1 >= route.entries.size()) {
            lastUnreachable_ = true;
            return Ending::Failed;
        }
        unreachable_.append(name);
        useEntry(entry_ + 1);
        return Ending::NextProxy;
    }

    long status() const
    {
        long code = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // A header of the last response (after redirects), empty when absent.
    QByteArray header(const char* name) const
    {
        curl_header* h = nullptr;
        if (curl_easy_header(curl_, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
            return {};
        return QByteArray(h->value).trimmed();
    }

    // Decides at the first byte of the body what the body is.
    bool begin()
    {
        now_.begun = true;
        const long code = status();
        if (code == 200) {  // the whole body: never appended to an earlier part
            curl_off_t length = -1;
            curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            part_.restart({header("ETag"), header("Last-Modified"), qint64(length)});
            now_.total = part_.validators().total;
            now_.writing = true;
            return true;
        }
        if (code == 206) {
            if (now_.offset == 0 || !continuesPart(header("Content-Range"), now_.offset, part_.validators().total)) {
                now_.startOver = true;
                now_.cause = QStringLiteral("The server's answer does not continue the part received before");
                return false;
            }
            now_.total = part_.validators().total;
            now_.writing = now_.continued = true;
        }
        return true;  // any other answer's body is read and dropped
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        Request& now = t->now_;
        const qint64 bytes = qint64(size * count);
        try {
            if (!now.begun && !t->begin())
                return 0;  // makes the transfer fail
        } catch (const KvrError& e) {
            now.cause = e.message();
            return 0;
        }
        if (!now.writing)
            return size_t(bytes);
        if (t->part_.size() + bytes > t->options_.maxBytes) {
            now.tooLarge = true;
            return 0;
        }
        if (!t->part_.write(data, bytes))
            return 0;
        now.received += bytes;
        return size_t(bytes);
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* t = static_cast<Transfer*>(user);
        if (t->options_.stopped && t->options_.stopped()) {
            t->now_.stopped = true;
            return 1;  // aborts the transfer
        }
        if (t->now_.writing && t->options_.progress)
            t->options_.progress(t->part_.size(), t->now_.total);
        return 0;
    }

    Ending ending(CURLcode rc)
    {
        if (!options_.proxy.entries.value(entry_).isEmpty() && rc != CURLE_OK)
            if (const std::optional<Ending> failed = proxyFailed(rc))
                return *failed;
        if (now_.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            now_.cause = !options_.tooLarge.isEmpty()
                             ? options_.tooLarge
                             : QStringLiteral("The package is larger than the limit of %1 MiB; the transfer was stopped")
                                   .arg(options_.maxBytes >> 20);
            return Ending::Refused;
        }
        if (now_.stopped) {
            now_.cause = download::stoppedMessage();
            return Ending::Failed;
        }
        if (now_.startOver)
            return Ending::StartOver;
        if (!now_.cause.isEmpty())
            return Ending::Failed;
        const long code = status();
        if (rc == CURLE_OK) {
            if (code == 304)
                return Ending::NotModified;
            if (code == 200 || code == 206)  // an empty body is decided here
                return now_.begun || begin() ? Ending::Complete : Ending::StartOver;
            now_.cause = QStringLiteral("The server answered with status %1").arg(code);
            now_.notFound = code == 404 || code == 410;
            return code == 416 ? Ending::StartOver : Ending::Failed;
        }
        if (!part_.writeError().isEmpty()) {
            now_.cause = part_.writeError();
            return Ending::Failed;
        }
        now_.cause = QString::fromUtf8(*detail_ ? detail_ : curl_easy_strerror(rc));
        return now_.received > 0 ? Ending::Broken : Ending::Failed;
    }

    CURL* curl_;
    PartFile& part_;
    const Options& options_;
    char detail_[CURL_ERROR_SIZE] = {};
    Request now_;
    int entry_ = 0;  // of the route, the requests go through
    QByteArray scheme_;
    QStringList unreachable_;
    bool lastUnreachable_ = false;  // the route's last entry could not be reached either
};

// The request header that asks for the body only when it changed.
QByteArray conditionFor(const Validators& held)
{
    if (!held.etag.isEmpty())
        return "If-None-Match: " + held.etag;
    if (!held.lastModified.isEmpty())
        return "If-Modified-Since: " + held.lastModified;
    return {};
}

}  // namespace

Result fetch(const QString& url, const QString& path, const Options& options, const download::Acceptance& accept)
{
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw KvrError(QStringLiteral("The download service could not be started"));
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray caBytes = QFile::encodeName(options.caBundle);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.stallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(options.stallTime.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBytes));
    if (!options.caBundle.isEmpty()) {
        // The extra authority file is added to the system's store, not put in its place.
        curl_easy_setopt(c, CURLOPT_CAINFO, caBytes.constData());
        if (const char* systemPath = curl_version_info(CURLVERSION_NOW)->capath)
            curl_easy_setopt(c, CURLOPT_CAPATH, systemPath);
    }

    PartFile part(path);
    Transfer transfer(c, part, options);
    const QString validatorsFile = packagestore::validatorsPath(path);
    const bool kept = QFileInfo(path).isFile();
    const std::optional<packagestore::Refusal> refused =
        kept ? std::nullopt : packagestore::refusal(path, options.refusalBasis);
    const QByteArray condition = kept      ? conditionFor(Validators::load(validatorsFile))
                                 : refused ? "If-None-Match: " + refused->etag
                                           : QByteArray();
    Result result;
    QString breakage;  // why the last transfer that brought data ended early
    for (bool done = false; !done;) {
        const Ending ending = transfer.perform(condition);
        if (ending == Ending::NextProxy)
            continue;
        if (result.requests++ == 0)
            result.resumedFrom = transfer.resumedFrom();
        result.received += transfer.received();
        const bool again = result.requests <= options.retries;
        switch (ending) {
        case Ending::Complete:
            done = true;
            break;
        case Ending::NotModified:
            if (refused)
                throw KvrError(refused->reason +
                               QStringLiteral("; the service still has that same file, not fetched again"));
            result.notModified = true;
            return result;  // the package at path is current
        case Ending::StartOver:
            part.discard();
            if (!again)  // what broke the transfer says more than the refused continuation
                throw KvrError(breakage.isEmpty() ? transfer.cause() : breakage);
            break;
        case Ending::Broken:
            breakage = transfer.cause();
            if (!again)
                throw KvrError(breakage);
            break;
        case Ending::Refused:
            part.discard();
            throw KvrError(transfer.cause());
        case Ending::Failed:
            if (transfer.notFound())
                throw NotFound(transfer.cause());
            throw KvrError(transfer.cause());
        case Ending::NextProxy:
            break;
        }
    }

    part.finish();
    const qint64 total = part.validators().total;
    if (const qint64 held = part.size(); total >= 0 && held != total) {
        part.discard();
        throw KvrError(QStringLiteral("The transfer ended after %1 of %2 bytes").arg(held).arg(total));
    }
    // Whatever the service answered replaces an earlier file only when it is
    // what was asked for: a proxy's or portal's page must not destroy a good one.
    try {
        accept(part.path());
    } catch (const KvrError& e) {
        packagestore::saveRefusal(path, part.validators(), options.refusalBasis, e.message());
        part.discard();
        throw;
    }
    const Validators received = part.validators();
    // A stale validator must never vouch for the new package.
    QFile::remove(validatorsFile);
    part.commitAs(path);
    received.save(validatorsFile);
    QFile::remove(packagestore::refusalPath(path));
    return result;
}

}  // namespace requests
