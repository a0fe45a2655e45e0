#pragma once

#include <QJsonObject>
#include <QString>

// The fields of the JSON files the maker signs (the release index, a delta's
// manifest), read strictly: a field of another type is never taken as empty
// or zero.
namespace jsonfield {

// Called with why a field is wrong; it throws, naming its file.
using Fail = void (*)(const QString& why);

// The file's top object: at most maxBytes, well-formed JSON, an object.
QJsonObject document(const QByteArray& bytes, qint64 maxBytes, Fail fail);

QString text(const QJsonObject& o, const QString& key, Fail fail);
// The largest whole number the files hold: 2^53, past which a reader that
// takes JSON numbers as doubles no longer tells one from the next.
constexpr qint64 kMaxWholeNumber = qint64(1) << 53;

// A whole number from least up to kMaxWholeNumber, read exactly.
qint64 wholeNumber(const QJsonObject& o, const QString& key, qint64 least, Fail fail);
// Whether value is a SHA-256 as the files write it: 64 lower-case hex digits.
bool isSha256(const QString& value);

}  // namespace jsonfield
