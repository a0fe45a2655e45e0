#pragma once

#include <QString>
#include <stdexcept>

// The one error type of the updater: it carries the text the user sees in the
// error box, the programs' output or the log. The window's error handler and
// the programs' main functions show it; elsewhere it is caught only where a
// caller decides what follows (an earlier package stands, the full package
// follows a delta, a swap is rolled back, a state is not reported), and a
// subclass marks a case a caller tells apart.
class KvrError : public std::runtime_error {
public:
    explicit KvrError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const noexcept { return message_; }

private:
    QString message_;
};

// Nothing is installed, but the installed version stays and still runs: the
// maker's side must mend what stops the update (an expired release index).
class KeptBack : public KvrError {
public:
    using KvrError::KvrError;
};
