// The pages a window kept open gives back between cycles: the heap's free
// pages, and the code its program and libraries read from their files. What
// the loader fixed up (tables of addresses, virtual tables) must survive, and
// everything must work on as before.
#include "platform/platform.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <sys/mman.h>

namespace {

// Resident KiB of this process's mappings of file whose rights match rights ("r-xp").
qint64 residentKiB(const QString& file, const QByteArray& rights)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    qint64 total = 0;
    bool counting = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && !fields[0].endsWith(':'))
            counting = fields[1] == rights && QString::fromLocal8Bit(fields.mid(5).join(' ')) == file;
        else if (counting && fields.size() > 1 && fields[0] == "Rss:")
            total += fields[1].toLongLong();
    }
    return total;
}

// Fixed up at loading: a table of addresses, and a class called through its virtual table.
const char* const kFixedUp[] = {"first", "second", "third"};

struct Shape {
    virtual ~Shape() = default;
    virtual int corners() const = 0;
};
struct Square : Shape {
    int corners() const override { return 4; }
};
struct Triangle : Shape {
    int corners() const override { return 3; }
};

// A page of read-only data that this process changed, as a debugger changes
// code for a breakpoint: its own copy, which must not go back to the file's.
alignas(4096) const char kChangedPage[4096] = "as the file holds it";

}  // namespace

TEST(WorkingSet, CodeLeavesAndComesBackWhileWhatTheLoaderFixedUpStays)
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    // Code this test has run is resident.
    const QByteArray before = QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex();
    const qint64 codeBefore = residentKiB(program, "r-xp");
    ASSERT_GT(codeBefore, 0) << "no code mapping of " << program.toStdString() << " in /proc/self/smaps";

    auto* page = const_cast<char*>(kChangedPage);
    ASSERT_EQ(mprotect(page, sizeof kChangedPage, PROT_READ | PROT_WRITE), 0);
    std::strcpy(page, "changed here");
    ASSERT_EQ(mprotect(page, sizeof kChangedPage, PROT_READ), 0);

    platform::returnFreedMemory();
    platform::trimWorkingSet();
    const qint64 codeAfter = residentKiB(program, "r-xp");
    EXPECT_LT(codeAfter, codeBefore);

    // The code comes back as it was, and the fixed-up data was not reverted to the file's.
    const char* const* volatile table = kFixedUp;  // read from memory, not folded by the compiler
    EXPECT_STREQ(table[0], "first");
    EXPECT_STREQ(table[2], "third");
    const char* volatile changed = kChangedPage;
    EXPECT_STREQ(changed, "changed here");
    volatile bool square = true;  // which class, unknown to the compiler
    const std::unique_ptr<Shape> shape = square ? std::unique_ptr<Shape>(std::make_unique<Square>())
                                                : std::make_unique<Triangle>();
    EXPECT_EQ(shape->corners(), 4);
    EXPECT_EQ(QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex(), before);
    EXPECT_EQ(QString::number(12345), QStringLiteral("12345"));
    QTemporaryDir dir;
    kvrtest::writeFile(dir.filePath(QStringLiteral("f")), "kept");
    EXPECT_EQ(kvrtest::readFile(dir.filePath(QStringLiteral("f"))), "kept");
}
