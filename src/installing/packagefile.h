#pragma once

#include <QString>

namespace installation {

// A file of the package as the archiver's "e" command leaves it: under its
// own name, without its folders; a later entry of the same name wins.
struct File {
    QString name;
    qint64 size = 0;
};

}  // namespace installation
