#include "transfer/serving.h"

#include "base/kvrerror.h"
#include "platform/platform.h"
#include "fetching/transferwire.h"
#include "transfer/requests.h"
#include "transfer/systemproxy.h"

#include <QElapsedTimer>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace serving {
namespace {

// A line of the updater's, without its end; false at the end of the input,
// with what came before it in line.
bool readLine(std::string& line)
{
    line.clear();
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == '\n')
            return true;
        line.push_back(char(c));
    }
    return false;
}

// The updater's lines after the request, read on a thread of their own: the
// end of the input (the updater stops the transfer, or is gone) is seen
// while a transfer runs.
class Input {
public:
    Input()
    {
        std::thread([this] { read(); }).detach();  // the program ends without waiting for it
    }
    bool closed()
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        return closed_;
    }
    // The updater's next line; none when its input ended.
    std::optional<QByteArray> next()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return !lines_.empty() || closed_; });
        if (lines_.empty())
            return std::nullopt;
        QByteArray line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    void read()
    {
        std::string line;
        for (bool more = true; more;) {
            more = readLine(line);
            const std::lock_guard<std::mutex> hold(mutex_);
            if (!line.empty())
                lines_.emplace_back(QByteArray::fromStdString(line));
            closed_ = !more;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QByteArray> lines_;
    bool closed_ = false;
};

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void fetch(transferwire::Request& r, Input& input)
{
    download::Options& options = r.options;
    // The bar needs no more than a few pictures a second.
    QElapsedTimer sinceProgress;
    if (options.progress)
        options.progress = [&](qint64 received, qint64 total) {
            if (sinceProgress.isValid() && sinceProgress.elapsed() < 50 && received != total)
                return;
            sinceProgress.start();
            say(transferwire::progress(received, total));
        };
    if (options.passed)
        options.passed = [](const proxy::Passage& p) { say(transferwire::passed(p)); };
    options.stopped = [&] { return input.closed(); };
    const auto accept = [&](const QString& path) {
        say(transferwire::judge(path));
        const std::optional<QByteArray> verdict = input.next();
        if (!verdict)
            throw requests::Unjudged();
        if (const std::optional<QString> refusal = transferwire::refusalIn(*verdict))
            throw KvrError(*refusal);
    };
    try {
        say(transferwire::done(requests::fetch(r.url, r.path, options, accept)));
    } catch (const download::NotFound& e) {
        say(transferwire::failed(e.message(), true));
    } catch (const requests::Unjudged&) {
        say(transferwire::failed(download::stoppedMessage(), false));
    }
}

}  // namespace

void serveAndEnd()
{
    platform::ignoreBrokenPipes();
    const int code = serve();
    std::fflush(stdout);
    std::_Exit(code);
}

int serve()
{
    try {
        std::string line;
        if (!readLine(line))
            return 2;  // no request
        transferwire::Request request = transferwire::request(QByteArray::fromStdString(line));
        if (request.route) {
            say(transferwire::route(proxy::systemRoute(request.url)));
            return 0;
        }
        Input input;
        fetch(request, input);
    } catch (const KvrError& e) {
        say(transferwire::failed(e.message(), false));
    } catch (const std::exception& e) {
        say(transferwire::failed(QString::fromLocal8Bit(e.what()), false));
    }
    return 0;
}

}  // namespace serving
