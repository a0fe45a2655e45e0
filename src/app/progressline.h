#pragma once

#include <QElapsedTimer>
#include <QString>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

// The publisher's progress on a terminal: one line written over in place a
// few times a second (what is under way, how far, and the time left when it
// is known), with the publisher's own lines printed above it.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out);
    // Clears the line.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // From any thread: done of total bytes, total -1 when not known.
    void show(const QString& what, qint64 done, qint64 total);
    // A line of its own, kept.
    void say(const QString& line);

private:
    void paint();  // with mutex_ held
    void clear();  // with mutex_ held
    QString text() const;

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    QString what_;
    qint64 done_ = 0;
    qint64 total_ = -1;
    QElapsedTimer since_;  // the step's start
    int width_ = 0;        // of the line shown, in characters
    std::thread painter_;
};
