#pragma once

#include "fetching/validators.h"

#include <QFile>
#include <QString>

// The part file of a transfer: the body gathered so far beside its target,
// under a fixed name, with the validators of the response it came from. A
// part that a later request can continue (a strong validator and a known
// length) outlives the transfer; any other is removed with it.
class PartFile {
public:
    explicit PartFile(const QString& target);
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    QString path() const { return file_.fileName(); }
    qint64 size() const { return size_; }
    const Validators& validators() const { return validators_; }
    // Whether a range request may continue this part.
    bool resumable() const;

    // Empties the part for a new body that these validators describe.
    void restart(const Validators& validators);
    bool write(const char* data, qint64 size);
    const QString& writeError() const { return writeError_; }
    // Drops the part and its validators.
    void discard();

    // Closes the file (Windows renames and tests only closed files); a late
    // write error fails the transfer.
    void finish();
    void commitAs(const QString& target);

private:
    void open(QIODevice::OpenMode mode);

    QFile file_;
    QString validatorsFile_;
    Validators validators_;
    qint64 size_ = 0;
    QString writeError_;
    bool committed_ = false;
};
