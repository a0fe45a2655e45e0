#pragma once

#include "base/log.h"

#include <QString>

namespace kvrlog {

// A line the log says once while it holds, and again only after something else was said in its place.
class SaidOnce {
public:
    void say(const QString& step, const QString& text)
    {
        if (said_ == text)
            return;
        said_ = text;
        kvrlog::event(step, text);
    }
    void clear() { said_.clear(); }

private:
    QString said_;
};

}  // namespace kvrlog
