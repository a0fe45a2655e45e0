#pragma once

#include <QString>

#include <utility>
#include <vector>

class QLabel;

// The window's pictures, decoded only while the window can be seen: a window
// kept minimized all day would otherwise hold the background's pixels, nearly
// 3 MiB, for nobody.
class Pictures {
public:
    // The label shows the resource at path.
    void add(QLabel* label, const QString& path);
    // Follows the window: decoded when it can be seen, let go when not.
    void follow(bool seen);

private:
    std::vector<std::pair<QLabel*, QString>> pictures_;
    bool released_ = true;
};
