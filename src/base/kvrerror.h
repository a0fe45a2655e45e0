#pragma once

#include <QString>
#include <stdexcept>

// The one error type of the updater: it carries the text the user sees in the
// error box. Only the download and the application's error handler catch it.
class KvrError : public std::runtime_error {
public:
    explicit KvrError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const noexcept { return message_; }

private:
    QString message_;
};
