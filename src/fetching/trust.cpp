#include "fetching/trust.h"

#include "base/kvrerror.h"
#include "fetching/packagestore.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>

namespace trust {
namespace {

QString nameOf(const QString& package)
{
    return QFileInfo(package).fileName();
}

signature::Verdict check(const QString& file, const QString& package, const QString& signatureFile,
                         const QList<signature::PublicKey>& keys)
{
    return signature::verifyWithFile(file, nameOf(package), signatureFile, keys);
}

}  // namespace

QList<signature::PublicKey> keys(const QString& setting)
{
    const auto parsed = signature::parseKeys(setting);
    if (!parsed)
        throw KvrError(QStringLiteral("The trusted keys built into the updater are malformed"));
    return *parsed;
}

void requireSignedBody(const QString& body, const QString& package, const QList<signature::PublicKey>& keys)
{
    if (keys.isEmpty())
        return;
    const QString pending = packagestore::pendingSignaturePath(package);
    const QString signatureFile = QFileInfo::exists(pending) ? pending : packagestore::signaturePath(package);
    const signature::Verdict verdict = check(body, package, signatureFile, keys);
    if (verdict != signature::Verdict::Good)
        throw KvrError(signature::refusal(verdict, nameOf(package)));
}

void settlePendingSignature(const QString& package, const QList<signature::PublicKey>& keys)
{
    const QString pending = packagestore::pendingSignaturePath(package);
    QFile::remove(packagestore::validatorsPath(pending));
    if (!QFileInfo::exists(pending))
        return;
    const bool vouches = !keys.isEmpty() && check(package, package, pending, keys) == signature::Verdict::Good;
    if (!vouches || platform::replaceFile(pending, packagestore::signaturePath(package)) != 0)
        QFile::remove(pending);
}

void requireSignedPackage(const QString& package, const QList<signature::PublicKey>& keys)
{
    if (keys.isEmpty())
        return;
    const signature::Verdict verdict = check(package, package, packagestore::signaturePath(package), keys);
    if (verdict == signature::Verdict::Good)
        return;
    packagestore::remove(package);
    throw KvrError(signature::refusal(verdict, nameOf(package)));
}

}  // namespace trust
