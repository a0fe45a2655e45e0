// The publisher's progress line as a terminal shows it.
#include "app/progressline.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The columns a terminal gives a line: two for a wide character (the CJK
// ideographs, the emoji), one for any other.
int columnsOf(const QString& line)
{
    int n = 0;
    for (const uint c : line.toUcs4())
        n += (c >= 0x4e00 && c <= 0x9fff) || c >= 0x1f000 ? 2 : 1;
    return n;
}

// Whatever a file is named, the line stays one terminal line, so that the
// next one writes over it, and no character of the name reaches the terminal
// as a control.
TEST(ProgressLine, ShowsAnyNameOnOneLineWithoutControls)
{
    const QString step = QStringLiteral("delta from 5532z: ");
    struct Case {
        const char* name;
        QString what;
    };
    const Case cases[] = {
        {"a C1 control (CSI)", step + QStringLiteral("a\u009b2Jb.exe")},
        {"a right-to-left override", step + QStringLiteral("relat\u202eexe.txt")},
        {"wide characters", step + QString(40, QChar(0x6f22)) + QStringLiteral(".dll")},
        {"emoji", step + QString::fromUtf8("\xf0\x9f\x98\x80").repeated(45)},
        {"a long name", step + QString(200, QLatin1Char('a'))},
        {"accents", step + QStringLiteral("Atualiza\u00e7\u00e3o.exe")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            ProgressLine line(out);
            line.show(c.what, 5 << 20, 10 << 20);
        }
        std::rewind(out);
        QByteArray bytes;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
            bytes.append(buffer, qsizetype(n));
        std::fclose(out);
        const QString shown = QString::fromUtf8(bytes);
        ASSERT_TRUE(shown.contains(QStringLiteral("50 %"))) << bytes.toStdString();
        for (const QString& painted : shown.split(QLatin1Char('\r')))
            EXPECT_LE(columnsOf(painted), 79) << painted.toStdString();
        for (const uint u : shown.toUcs4())
            EXPECT_TRUE(u == U'\r' || (u >= 0x20 && u != 0x7f && !(u >= 0x80 && u <= 0x9f) && u != 0x202e))
                << "U+" << std::hex << unsigned(u);
        if (QByteArray(c.name) == "accents") {
            EXPECT_TRUE(shown.contains(QStringLiteral("Atualiza\u00e7\u00e3o.exe")));
        }
    }
}

}  // namespace
