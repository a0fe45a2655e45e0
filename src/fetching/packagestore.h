#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct Validators;

// The files kept for a package beside it in the package folder: the
// service's validators, the maker's signature, a newly fetched signature
// that has not yet vouched for a package, the part of a transfer that
// ended early, and what was refused of it.
namespace packagestore {

QString validatorsPath(const QString& file);
QString signaturePath(const QString& package);
QString pendingSignaturePath(const QString& package);
// Where a transfer to file gathers the body; its validators say what it is part of.
QString partPath(const QString& file);

// What tells this package from another, for the record of an install: the
// service's strong validators with the file's size and time when they
// describe it, else the signature kept for it with them, else the file's
// SHA-256. Empty when the file cannot be read.
QString identity(const QString& package);

// Removes the package and everything kept for it, so the next cycle fetches
// them anew.
void remove(const QString& package);

// A body of the package that was refused: the service's strong ETag and
// length, what the refusal rested on besides the body (the signature and the
// keys), and why. Kept so that the same body is not fetched again while the
// service still has it.
struct Refusal {
    QByteArray etag;
    qint64 total = -1;
    QByteArray basis;
    QString reason;
};
QString refusalPath(const QString& package);
// Keeps the refusal of the body the validators describe; one without a
// strong ETag and a length cannot be asked about again and is not kept.
void saveRefusal(const QString& package, const Validators& body, const QByteArray& basis, const QString& reason);
// The refusal kept for the package, when it rested on the same basis.
std::optional<Refusal> refusal(const QString& package, const QByteArray& basis);
// Refuses the package on disk: its refusal is kept, the package and what is
// kept for it removed.
void refuse(const QString& package, const QByteArray& basis, const QString& reason);

// Removes the part files and refusals of every other package in the folder:
// a version no longer required is not worth its disk space.
void removeOtherParts(const QString& package);

}  // namespace packagestore
