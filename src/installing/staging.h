#pragma once

#include "installing/packagefile.h"

#include <QList>
#include <QString>

namespace installation {

// A fresh, empty staging folder inside the installation folder, removed
// with whatever is left in it when the object goes.
class Staging {
public:
    explicit Staging(const QString& folder);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    // The staging folder, ending with the installation folder's separator.
    const QString& path() const { return path_; }
    // Throws KvrError naming what is missing or of another size.
    void requireUnpacked(const QList<File>& files) const;

private:
    QString path_;
};

}  // namespace installation
