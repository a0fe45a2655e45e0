#include "fetching/partfile.h"

#include "base/kvrerror.h"
#include "fetching/packagestore.h"
#include "platform/platform.h"

#include <QFileInfo>

PartFile::PartFile(const QString& target)
    : file_(packagestore::partPath(target)), validatorsFile_(packagestore::validatorsPath(file_.fileName()))
{
    const QFileInfo info(file_.fileName());
    if (info.exists() && (info.isSymLink() || !info.isFile()))
        QFile::remove(file_.fileName());  // only a file of our own is appended to
    validators_ = Validators::load(validatorsFile_);
    open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    size_ = file_.size();
    // A part as long as its body or longer is no part of it: start over.
    if (!resumable() && size() > 0)
        restart({});
}

PartFile::~PartFile()
{
    file_.close();
    if (!committed_ && !resumable())
        discard();
}

bool PartFile::resumable() const
{
    return size_ > 0 && size_ < validators_.total && !validators_.rangeValidator().isEmpty();
}

void PartFile::open(QIODevice::OpenMode mode)
{
    if (!file_.open(mode))
        throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(file_.fileName(), file_.errorString()));
}

void PartFile::restart(const Validators& validators)
{
    // Emptied only when it holds something: ext4 writes back a file that was
    // truncated to nothing when it is closed, which would cost the transfer
    // a flush of the whole package.
    if (!file_.isOpen())
        open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    if (file_.size() > 0 && !file_.resize(0))
        throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(file_.fileName(), file_.errorString()));
    size_ = 0;
    validators_ = validators;
    // Saved before the first byte: a part is never left without the
    // validators of the body it holds.
    if (validators_.total >= 0 && !validators_.rangeValidator().isEmpty())
        validators_.save(validatorsFile_);
    else
        QFile::remove(validatorsFile_);
}

bool PartFile::write(const char* data, qint64 size)
{
    if (file_.write(data, size) == size) {
        size_ += size;
        return true;
    }
    writeError_ = file_.errorString();
    return false;
}

void PartFile::discard()
{
    file_.close();
    QFile::remove(file_.fileName());
    QFile::remove(validatorsFile_);
    validators_ = {};
    size_ = 0;
}

void PartFile::finish()
{
    if (!file_.flush())
        throw KvrError(file_.errorString());
    file_.close();
}

void PartFile::commitAs(const QString& target)
{
    if (const platform::OsError error = platform::replaceFile(file_.fileName(), target))
        throw KvrError(QStringLiteral("Cannot create file \"%1\". %2").arg(target, platform::describe(error)));
    committed_ = true;
    QFile::remove(validatorsFile_);
}
