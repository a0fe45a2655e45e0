#pragma once

#include <QByteArray>
#include <QString>

// What the download service said identifies a body: its ETag and
// Last-Modified, and its length when the service announced one. Kept in a
// small file beside the body it describes.
struct Validators {
    QByteArray etag;
    QByteArray lastModified;
    qint64 total = -1;  // -1: not announced

    bool empty() const { return etag.isEmpty() && lastModified.isEmpty(); }
    // The ETag when it is strong (not "W/..."), else nothing.
    QByteArray strongEtag() const;
    // If-Range takes only a strong validator: an ETag that is not weak, else the date.
    QByteArray rangeValidator() const;

    // A missing or unreadable file gives empty validators.
    static Validators load(const QString& file);
    // Empty validators remove the file.
    void save(const QString& file) const;
};
