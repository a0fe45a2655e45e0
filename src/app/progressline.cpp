#include "progressline.h"

#include <algorithm>
#include <chrono>

namespace {

// Narrower than the narrowest usual terminal: a longer line would wrap, and
// the next one would not write over it.
constexpr int kWidth = 79;

QString duration(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

// A name as the terminal shows it: controls and format characters (C1
// ones included, which a terminal would obey) as '?'.
QString shown(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        out += category == QChar::Other_Control || category == QChar::Other_Format ? QChar(u'?') : c;
    }
    return out;
}

// The columns a character takes on a terminal: two for the wide scripts of
// East Asia and for characters past the first plane (the emoji), none for a
// combining mark or a pair's second half.
int columns(QChar c)
{
    const char16_t u = c.unicode();
    if (c.isLowSurrogate() || c.category() == QChar::Mark_NonSpacing || c.category() == QChar::Mark_Enclosing)
        return 0;
    if (c.isHighSurrogate() || (u >= 0x1100 && u <= 0x115f) || (u >= 0x2e80 && u <= 0xa4cf) ||
        (u >= 0xac00 && u <= 0xd7a3) || (u >= 0xf900 && u <= 0xfaff) || (u >= 0xfe30 && u <= 0xfe4f) ||
        (u >= 0xff00 && u <= 0xff60) || (u >= 0xffe0 && u <= 0xffe6))
        return 2;
    return 1;
}

int columns(const QString& text)
{
    int n = 0;
    for (const QChar c : text)
        n += columns(c);
    return n;
}

// At most room columns from the start of text, or from its end; a pair is
// never cut in two.
QString fitting(const QString& text, int room, bool fromEnd)
{
    int used = 0;
    qsizetype n = 0;
    while (n < text.size()) {
        const qsizetype at = fromEnd ? text.size() - 1 - n : n;
        const bool pair = fromEnd ? text[at].isLowSurrogate() && at > 0 : text[at].isHighSurrogate() && at + 1 < text.size();
        const int width = pair ? 2 : columns(text[at]);
        if (used + width > room)
            break;
        used += width;
        n += pair ? 2 : 1;
    }
    return fromEnd ? text.right(n) : text.left(n);
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* out) : out_(out)
{
    painter_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (!what_.isEmpty())
                paint();
            wake_.wait_for(lock, std::chrono::milliseconds(250));
        }
    });
}

ProgressLine::~ProgressLine()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        clear();
    }
    wake_.notify_all();
    painter_.join();
}

void ProgressLine::show(const QString& what, qint64 done, qint64 total)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = done;
    total_ = total;
    if (what != what_) {  // each step is shown, however short
        what_ = what;
        since_.start();
        paint();
    }
}

void ProgressLine::say(const QString& line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    clear();
    std::fputs(line.toLocal8Bit().constData(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

QString ProgressLine::text() const
{
    const qint64 seconds = since_.elapsed() / 1000;
    QString how;
    if (total_ > 0) {
        how = QStringLiteral("%1 % (%2 of %3 MiB)")
                  .arg(done_ * 100 / total_)
                  .arg(mebibytes(done_), mebibytes(total_));
        if (done_ > 0 && since_.elapsed() >= 2000)
            how += QStringLiteral(", %1 left").arg(duration(qint64(double(since_.elapsed()) / 1000.0 *
                                                                    double(total_ - done_) / double(done_))));
    } else {
        how = duration(seconds);
    }
    QString what = shown(what_);
    const int room = kWidth - int(how.size()) - 2;
    if (columns(what) > room)  // the start names the file, the end the step
        what = fitting(what, room / 2 - 1, false) + QStringLiteral("...") + fitting(what, room - room / 2 - 2, true);
    return what + QStringLiteral(": ") + how;
}

void ProgressLine::paint()
{
    const QString line = text();
    const int width = columns(line);
    const QByteArray bytes = line.toLocal8Bit();
    std::fprintf(out_, "\r%s%*s", bytes.constData(), std::max(0, width_ - width), "");
    std::fflush(out_);
    width_ = width;
}

void ProgressLine::clear()
{
    if (width_ == 0)
        return;
    std::fprintf(out_, "\r%*s\r", width_, "");
    std::fflush(out_);
    width_ = 0;
}
