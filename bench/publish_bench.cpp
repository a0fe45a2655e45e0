// The maker's publishing command on a release of 120 MiB (half compressible
// data, half random, as programs and data files are), next to what the maker
// did by hand: "7zz a" and "minisign -S". The command also unpacks the
// package again and compares every file, and writes and signs the index.
#include "benchsupport.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <cstdio>

using namespace kvrbench;
using namespace kvrtest;

namespace {

void run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, arguments);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("%s failed", qPrintable(program));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("release"));
    QDir().mkpath(release);
    for (int i = 0; i < 6; ++i)
        writeRandomFile(release + QStringLiteral("/programa%1.dll").arg(i), 10LL << 20);
    QByteArray text;
    for (int line = 0; text.size() < (60 << 20); ++line)
        text += "INSERT INTO PRODUTO VALUES (" + QByteArray::number(line) + ", 'ITEM " +
                QByteArray::number(line * 7919 % 100003) + "', 'UN', " + QByteArray::number(line % 977) + ".50);\r\n";
    writeFile(release + QStringLiteral("/dados.sql"), text);
    const MinisignKey key(dir.filePath(QStringLiteral("key")));

    const QString byHand = dir.filePath(QStringLiteral("hand/update_kvrv5532y.7z"));
    QDir().mkpath(dir.filePath(QStringLiteral("hand")));
    const double handSeconds = seconds([&] {
        run(sevenZip(), {QStringLiteral("a"), byHand, release + QStringLiteral("/*")});
        run(QStringLiteral("minisign"), {QStringLiteral("-S"), QStringLiteral("-s"), key.secretKeyFile(),
                                         QStringLiteral("-m"), byHand});
    });
    const double publishSeconds = seconds([&] {
        run(QStringLiteral(KVR_PUBLICAR),
            {QStringLiteral("--versao=5532y"), QStringLiteral("--origem=") + release,
             QStringLiteral("--destino=") + dir.filePath(QStringLiteral("pub")),
             QStringLiteral("--chave=") + key.secretKeyFile(), QStringLiteral("--7zip=") + sevenZip()});
    });
    const double ratio = publishSeconds / handSeconds;
    std::printf("release           120 MiB (60 random, 60 of SQL text)\n");
    std::printf("by hand           %.1f s (7zz a, minisign -S)\n", handSeconds);
    std::printf("atualizakvr-publicar %.1f s (pack, unpack and compare, sign, index)\n", publishSeconds);
    std::printf("ratio             %.2f (target: at most 1.5)\n", ratio);
    return ratio <= 1.5 ? 0 : 1;
}
