// The updater's lock as the system holds it, between processes of another
// login than the one that made the file.
#include "platform/platform.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

// Takes the lock in a child process acting as another login; the child
// keeps it until told to go, and says what it got as one byte.
struct Child {
    pid_t pid = -1;
    int said = -1;  // read end: the child's answer
    int go = -1;    // write end: the child ends when it is closed

    explicit Child(const QString& lock)
    {
        int answer[2], release[2];
        if (::pipe(answer) != 0 || ::pipe(release) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(answer[0]);
            ::close(release[1]);
            char got = 'F';
            if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                platform::ProcessLock held;
                switch (held.take(lock, "child\n")) {
                case platform::ProcessLock::Taken::Held: got = 'H'; break;
                case platform::ProcessLock::Taken::HeldByAnother: got = 'A'; break;
                case platform::ProcessLock::Taken::Failed: got = 'F'; break;
                }
                if (::write(answer[1], &got, 1) == 1) {
                    char end;
                    while (::read(release[0], &end, 1) > 0) {
                    }
                }
            }
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(release[0]);
        said = answer[0];
        go = release[1];
    }
    char answer() const
    {
        char got = '?';
        return ::read(said, &got, 1) == 1 ? got : '?';
    }
    ~Child()
    {
        ::close(go);
        ::close(said);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
};

// A lock another login made (an administrator's run) that this one may
// only read still keeps a second updater out, and is taken once free.
TEST(ProcessLock, ALockThisLoginMayOnlyReadStillGuards)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another login needs root; this run is not";
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString lock = dir.filePath(QStringLiteral("AtualizaKVR.lock"));
    {
        QFile made(lock);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0444), 0);
    {
        const Child first(lock);
        EXPECT_EQ(first.answer(), 'H');
        const Child second(lock);
        EXPECT_EQ(second.answer(), 'A');
    }
    const Child after(lock);
    EXPECT_EQ(after.answer(), 'H');
}

}  // namespace
