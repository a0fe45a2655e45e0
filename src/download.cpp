#include "download.h"

#include "kvrerror.h"
#include "packagestore.h"
#include "platform.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <memory>

namespace download {
namespace {

// The part file: removed unless the transfer succeeded and it was renamed.
class PartFile {
public:
    // A name of its own, so two transfers never share a part file.
    explicit PartFile(const QString& target)
        : file_(target + QStringLiteral(".part") + QString::number(QRandomGenerator::global()->generate(), 36))
    {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(file_.fileName(), file_.errorString()));
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile()
    {
        file_.close();
        if (!committed_)
            QFile::remove(file_.fileName());
    }
    QString path() const { return file_.fileName(); }

    bool write(const char* data, qint64 size)
    {
        if (file_.write(data, size) == size)
            return true;
        writeError_ = file_.errorString();
        return false;
    }
    const QString& writeError() const { return writeError_; }

    // Closes the file (Windows renames and tests only closed files); a late
    // write error fails the transfer.
    void finish()
    {
        if (!file_.flush())
            throw KvrError(file_.errorString());
        file_.close();
    }

    void commitAs(const QString& target)
    {
        if (const platform::OsError error = platform::replaceFile(file_.fileName(), target))
            throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(target, platform::describe(error)));
        committed_ = true;
    }

private:
    QFile file_;
    QString writeError_;
    bool committed_ = false;
};

struct Validators {
    QByteArray etag;
    QByteArray lastModified;
    bool empty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

// Validators file: one "ETag: ..." or "Last-Modified: ..." line.
Validators loadValidators(const QString& file)
{
    QFile f(file);
    Validators v;
    if (!f.open(QIODevice::ReadOnly))
        return v;
    const QByteArray line = f.readLine().trimmed();
    if (line.startsWith("ETag: "))
        v.etag = line.mid(6);
    else if (line.startsWith("Last-Modified: "))
        v.lastModified = line.mid(15);
    return v;
}

void saveValidators(const QString& file, const Validators& v)
{
    QFile::remove(file);
    if (v.empty())
        return;
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(v.etag.isEmpty() ? "Last-Modified: " + v.lastModified + "\n" : "ETag: " + v.etag + "\n");
}

struct Transfer {
    PartFile* part;
    qint64 maxBytes;
    Validators received;
    qint64 bytes = 0;
    bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t total = size * count;
    t->bytes += qint64(total);
    if (t->bytes > t->maxBytes) {
        t->tooLarge = true;
        return 0;  // makes the transfer fail
    }
    return t->part->write(data, qint64(total)) ? total : 0;  // 0 makes the transfer fail
}

size_t readHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/"))
        t->received = {};  // a new response after a redirect
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "etag")
            t->received.etag = line.mid(colon + 1).trimmed();
        else if (name == "last-modified")
            t->received.lastModified = line.mid(colon + 1).trimmed();
    }
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

QString packageUrl(const QString& base, const QString& version)
{
    if (base.isEmpty())
        throw KvrError(QStringLiteral("No address is set for the download service"));
    if (!base.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
        throw KvrError(QStringLiteral("The download service address \"%1\" is not https").arg(base));
    QString root = base;
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root + QStringLiteral("/downloads/Kvr550/Atualizacao/update_kvrv") + version + QStringLiteral(".7z");
}

void fetch(const QString& url, const QString& path, const Options& options, const Acceptance& accept)
{
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw KvrError(QStringLiteral("The download service could not be started"));

    PartFile part(path);
    Transfer transfer{&part, options.maxBytes, {}};
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray caBytes = QFile::encodeName(options.caBundle);
    char detail[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.stallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(options.stallTime.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (!options.caBundle.isEmpty()) {
        // The extra authority file is added to the system's store, not put in its place.
        curl_easy_setopt(c, CURLOPT_CAINFO, caBytes.constData());
        if (const char* systemPath = curl_version_info(CURLVERSION_NOW)->capath)
            curl_easy_setopt(c, CURLOPT_CAPATH, systemPath);
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const QString validatorsFile = packagestore::validatorsPath(path);
    if (QFileInfo(path).isFile()) {
        const Validators held = loadValidators(validatorsFile);
        QByteArray condition;
        if (!held.etag.isEmpty())
            condition = "If-None-Match: " + held.etag;
        else if (!held.lastModified.isEmpty())
            condition = "If-Modified-Since: " + held.lastModified;
        if (!condition.isEmpty()) {
            headers.reset(curl_slist_append(nullptr, condition.constData()));
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        }
    }

    const CURLcode rc = curl_easy_perform(c);
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw KvrError(QStringLiteral("The package is larger than the limit of %1 MiB; the transfer was stopped")
                           .arg(options.maxBytes >> 20));
    if (rc != CURLE_OK) {
        QString cause = QString::fromUtf8(*detail ? detail : curl_easy_strerror(rc));
        if (!part.writeError().isEmpty())
            cause = part.writeError();
        throw KvrError(cause);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 304)
        return;  // the package at path is current
    if (status != 200)
        throw KvrError(QStringLiteral("The server answered with status %1").arg(status));

    // Whatever the service answered replaces an earlier file only when it is
    // what was asked for: a proxy's or portal's page must not destroy a good one.
    part.finish();
    accept(part.path());
    // A stale validator must never vouch for the new package.
    QFile::remove(validatorsFile);
    part.commitAs(path);
    saveValidators(validatorsFile, transfer.received);
}

}  // namespace download
