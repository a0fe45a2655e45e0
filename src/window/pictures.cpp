#include "window/pictures.h"

#include <QLabel>
#include <QPixmap>

void Pictures::add(QLabel* label, const QString& path)
{
    pictures_.emplace_back(label, path);
}

void Pictures::follow(bool seen)
{
    if (seen == !released_)
        return;
    for (const auto& [label, path] : pictures_)
        label->setPixmap(seen ? QPixmap(path) : QPixmap());
    released_ = !seen;
}
