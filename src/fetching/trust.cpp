#include "fetching/trust.h"

#include "base/kvrerror.h"
#include "fetching/packagestore.h"
#include "platform/platform.h"
#include "workstation/locations.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace trust {
namespace {

QString nameOf(const QString& package)
{
    return QFileInfo(package).fileName();
}

QByteArray signatureText(const QString& file)
{
    const platform::ReadResult read = platform::readRegularFile(file, signature::kMaxSignatureFile);
    return read.error || read.notRegular || read.tooLarge ? QByteArray() : read.bytes;
}

}  // namespace

Trust::Trust(const QString& setting) : setting_(setting), keys_(signature::parseKeys(setting)) {}

Trust::Trust(const Locations& locations) : Trust(locations.trustedKeys)
{
    if (locations.rootKey.isEmpty() && locations.nextRoot.isEmpty())
        return;
    setting_ = locations.rootKey + QLatin1Char(';') + locations.nextRoot;
    const std::optional<keysfile::Keys> root = keysfile::builtIn(locations.rootKey, locations.nextRoot);
    // One or the other: a built-in key could never be revoked.
    if (!root || !locations.trustedKeys.isEmpty()) {
        keys_.reset();
        return;
    }
    chain_ = std::make_unique<fetching::KeyChain>(*root, locations.packageDir,
                                                  locations.workstationFile(QStringLiteral("atualizakvr-chaves.txt")));
}

Trust::~Trust() = default;

signature::Verdict Trust::verdict(const QString& file, const QString& fileName, const QString& signatureFile) const
{
    return revokedOr(signature::verifyWithFile(file, fileName, signatureFile, keys()), signatureText(signatureFile));
}

signature::Verdict Trust::contentVerdict(const QByteArray& content, const QString& fileName,
                                         const QString& signatureFile) const
{
    const QByteArray text = signatureText(signatureFile);
    if (text.isEmpty())  // missing, unreadable or too long: the file's check says which
        return signature::verifyWithFile(QString(), fileName, signatureFile, keys());
    return revokedOr(signature::verifyContent(content, fileName, text, keys()), text);
}

signature::Verdict Trust::revokedOr(signature::Verdict verdict, const QByteArray& text) const
{
    if (verdict != signature::Verdict::UnknownKey || !chain_)
        return verdict;
    const std::optional<signature::Signature> parsed = signature::parse(text);
    return parsed && chain_->revokes(parsed->keyId) ? signature::Verdict::RevokedKey : verdict;
}

QByteArray Trust::basis(const QString& package) const
{
    if (!chain_ && (!keys_ || keys_->isEmpty()))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(setting_.toUtf8());
    if (chain_)  // a new version of the keys file may trust the signature now
        hash.addData(QByteArray::number(chain_->current().version));
    hash.addData(signatureText(currentSignature(package)));
    return hash.result();
}

QString Trust::currentSignature(const QString& package)
{
    const QString pending = packagestore::pendingSignaturePath(package);
    return QFileInfo::exists(pending) ? pending : packagestore::signaturePath(package);
}

const QList<signature::PublicKey>& Trust::keys() const
{
    if (chain_) {
        chainKeys_ = chain_->releaseKeys();
        return chainKeys_;
    }
    if (!keys_)
        throw KvrError(QStringLiteral("The trusted keys built into the updater are malformed"));
    return *keys_;
}

signature::Verdict Trust::check(const QString& file, const QString& package, const QString& signatureFile)
{
    const QFileInfo info(file);
    const Checked now{nameOf(package), info.size(), info.lastModified().toMSecsSinceEpoch(),
                      signatureText(signatureFile)};
    if (now.signature.isEmpty())  // missing, unreadable or too long: the check says which
        return signature::verifyWithFile(file, now.packageName, signatureFile, keys());
    if (checked_ && *checked_ == now)
        return signature::Verdict::Good;
    const signature::Verdict verdict =
        revokedOr(signature::verify(file, now.packageName, now.signature, keys()), now.signature);
    if (verdict == signature::Verdict::Good)
        checked_ = now;
    return verdict;
}

void Trust::requireSignedBody(const QString& body, const QString& package)
{
    if (!required())
        return;
    const signature::Verdict verdict = check(body, package, currentSignature(package));
    if (verdict != signature::Verdict::Good)
        throw KvrError(signature::refusal(verdict, nameOf(package)));
}

void Trust::settlePendingSignature(const QString& package)
{
    const QString pending = packagestore::pendingSignaturePath(package);
    const QString kept = packagestore::signaturePath(package);
    QFile::remove(packagestore::validatorsPath(pending));
    if (!QFileInfo::exists(pending))
        return;
    // The same signature again settles nothing: the kept one stays as it is.
    const QByteArray text = signatureText(pending);
    const bool same = !text.isEmpty() && text == signatureText(kept);
    const bool vouches = !same && required() && check(package, package, pending) == signature::Verdict::Good;
    if (!vouches || platform::replaceFile(pending, kept) != 0)
        QFile::remove(pending);
}

void Trust::requireSignedPackage(const QString& package)
{
    if (!required())
        return;
    const signature::Verdict verdict = check(package, package, packagestore::signaturePath(package));
    if (verdict == signature::Verdict::Good)
        return;
    const QString reason = signature::refusal(verdict, nameOf(package));
    packagestore::refuse(package, basis(package), reason);
    throw KvrError(reason);
}

}  // namespace trust
