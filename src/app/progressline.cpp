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
    QString what = what_;
    const int room = kWidth - int(how.size()) - 2;
    if (what.size() > room)  // the start names the file, the end the step
        what = what.left(room / 2 - 1) + QStringLiteral("...") + what.right(room - room / 2 - 2);
    return what + QStringLiteral(": ") + how;
}

void ProgressLine::paint()
{
    const QString line = text();
    const int width = int(line.size());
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
