#include "testsupport.h"

#include "base/kvrerror.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace kvrtest {

QString sevenZip()
{
    return QStringLiteral(KVR_TEST_SEVENZIP);
}
QString winrarStandIn()
{
    return QStringLiteral(KVR_TEST_WINRAR);
}
QString sourceDir()
{
    return QStringLiteral(KVR_TEST_SOURCE_DIR);
}

QByteArray noise(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

Timing fastTiming()
{
    Timing t;
    t.tick = std::chrono::hours(1);
    t.pauseStep = std::chrono::milliseconds(0);
    t.downloadConnect = std::chrono::milliseconds(5000);
    t.stallTime = std::chrono::seconds(1);
    t.archiverLimit = std::chrono::milliseconds(20000);
    t.sharedPoll = std::chrono::milliseconds(50);
    t.serviceLookSpread = std::chrono::milliseconds(0);
    return t;
}

Workstation::Workstation()
{
    locations.settingsFile = path(QStringLiteral("ConexaoTorvalisk.ini"));
    locations.packageDir = path(QStringLiteral("VersaoTorvalisk/"));
    locations.sevenZip = sevenZip();
    locations.skinsDir = path(QStringLiteral("Skins"));
    locations.transferProgram = QStringLiteral(KVR_TRANSFER_PROGRAM);
    QDir().mkpath(locations.workstationDir());
    QDir().mkpath(installDir());
}

std::unique_ptr<TF_Principal> Workstation::window(const Timing& timing) const
{
    return std::make_unique<TF_Principal>(locations, timing);
}

void writeRecordingWrapper(const QString& path, const QString& program, const QString& log)
{
    writeFile(path, QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexec '%2' \"$@\"\n").arg(log, program).toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList recordedCalls(const QString& log)
{
    return QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void makePackage(const QString& archive, const std::map<QString, QByteArray>& files)
{
    QTemporaryDir staging;
    QStringList arguments{QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-y"), archive};
    for (const auto& [name, content] : files) {
        writeFile(staging.filePath(name), content);
        if (content.startsWith("#!"))  // scripts keep their run bit through the package
            QFile::setPermissions(staging.filePath(name), QFile::permissions(staging.filePath(name)) | QFile::ExeOwner);
        arguments << name;
    }
    QFile::remove(archive);
    QDir().mkpath(QFileInfo(archive).absolutePath());
    QProcess zip;
    zip.setWorkingDirectory(staging.path());
    zip.start(sevenZip(), arguments);
    if (!zip.waitForFinished(60000) || zip.exitCode() != 0)
        throw std::runtime_error("7z could not make " + archive.toStdString());
}

QString errorOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const KvrError& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

std::vector<Box> boxesShownBy(const std::function<void()>& action)
{
    std::vector<Box> boxes;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&boxes] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back({box->text(), box->windowTitle(), box->icon(), box->standardButtons(), box->textFormat()});
            box->done(QMessageBox::Ok);
        }
    });
    poll.start();
    action();
    return boxes;
}

QByteArray settingsText(const QString& hostname, const QString& database, const QString& password)
{
    return QStringLiteral("[ConexaoTorvalisk]\r\nHostname=%1\r\nDatabase=%2\r\nUser=SYSDBA\r\nPassword=%3\r\n")
        .arg(hostname, database, password)
        .toUtf8();
}

namespace {
// Ends an event loop when the window it watches closes.
class CloseWatch : public QObject {
public:
    CloseWatch(QEventLoop& loop, bool& ended) : loop_(loop), ended_(ended) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close || event->type() == QEvent::Hide) {
            ended_ = true;
            loop_.quit();
        }
        return false;
    }

private:
    QEventLoop& loop_;
    bool& ended_;
};
}  // namespace

bool runEventLoop(QWidget& window, const std::function<bool()>& done, int timeoutMs)
{
    QEventLoop loop;
    bool ended = false;
    CloseWatch watch(loop, ended);
    window.installEventFilter(&watch);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) {
            ended = true;
            loop.quit();
        }
    });
    check.start(10);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    window.removeEventFilter(&watch);
    return ended;
}

// ---- PackageServer ----------------------------------------------------------

PackageServer::PackageServer(const Options& options)
    : certificates_(options.certificates.isEmpty() ? dir_.filePath(QStringLiteral("certs")) : options.certificates)
{
    QDir().mkpath(root());
    process_.setProgram(QStringLiteral("python3"));
    process_.setArguments({sourceDir() + QStringLiteral("/tools/package_server.py"), QStringLiteral("--root"), root(),
                           QStringLiteral("--certs"), certificates_, QStringLiteral("--log"),
                           dir_.filePath(QStringLiteral("requests.log")), QStringLiteral("--port"),
                           QString::number(options.port), QStringLiteral("--stall"),
                           QString::number(options.stallSeconds)});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted() || !process_.waitForReadyRead(30000))
        throw std::runtime_error("the package server did not start");
    port_ = process_.readLine().trimmed().toInt();
}

PackageServer::~PackageServer()
{
    process_.kill();
    process_.waitForFinished();
}

QString PackageServer::base(const QString& host) const
{
    return QStringLiteral("https://%1:%2").arg(host).arg(port_);
}
QString PackageServer::file(const QString& version) const
{
    return root() + QStringLiteral("/update_kvrv") + version + QStringLiteral(".7z");
}

QStringList PackageServer::requests() const
{
    return QString::fromUtf8(readFile(dir_.filePath(QStringLiteral("requests.log"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// ---- Office ------------------------------------------------------------------

Office::Office(const QString& folder, int workstations, const QByteArray& settings, const Service& service)
    : folder_(folder)
{
    for (int n = 0; n < workstations; ++n) {
        const QString versoes = station(n) + QStringLiteral("VersaoTorvalisk/Versoes/");
        QDir().mkpath(versoes);
        QDir().mkpath(station(n) + QStringLiteral("Sistema"));
        const QString seen = service.programs.drive + station(n);  // the station as its updater sees it
        writeFile(versoes + QStringLiteral("descompactapasta.txt"), seen.toUtf8() + "Sistema/\r\n");
        writeFile(versoes + QStringLiteral("caminhowinrar.txt"),
                  (service.programs.drive + service.programs.winrar).toUtf8() + "\r\n");
        writeFile(versoes + QStringLiteral("abrirKVR.txt"), service.flag);
        if (!QFileInfo::exists(versoes + QStringLiteral("ultimaversao.txt")))
            writeFile(versoes + QStringLiteral("ultimaversao.txt"), "5531b\r\n");
        writeFile(station(n) + QStringLiteral("ConexaoTorvalisk.ini"), settings);
        auto& updater = *updaters_.emplace_back(std::make_unique<QProcess>());
        QStringList command = service.programs.launcher;
        command << service.programs.updater << seen + QStringLiteral("VersaoTorvalisk/")
                << seen + QStringLiteral("ConexaoTorvalisk.ini") << service.base
                << (service.caFile.isEmpty() ? QString() : service.programs.drive + service.caFile)
                << service.trustedKeys << service.programs.sevenZip << service.computers.value(n);
        updater.setProgram(command.takeFirst());
        updater.setArguments(command);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!service.platform.isEmpty())
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), service.platform);
        updater.setProcessEnvironment(environment);
        updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    for (auto& updater : updaters_)
        updater->start();
}

Office::~Office()
{
    for (auto& updater : updaters_)
        if (updater->state() != QProcess::NotRunning) {
            updater->kill();
            updater->waitForFinished();
        }
}

bool Office::waitForAll(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Qt answers false for a process that has already finished.
    for (auto& updater : updaters_)
        if (updater->state() != QProcess::NotRunning &&
            !updater->waitForFinished(int(std::max<qint64>(1, ms - clock.elapsed()))))
            return false;
    return true;
}

QString Office::station(int n) const
{
    return folder_ + QStringLiteral("/pc%1/").arg(n);
}

QString Office::log(int n) const
{
    return QString::fromUtf8(readFile(station(n) + QStringLiteral("VersaoTorvalisk/AtualizaKVR.log")));
}

bool Office::updated(int n, const QByteArray& program) const
{
    return readFile(station(n) + QStringLiteral("VersaoTorvalisk/Versoes/ultimaversao.txt")) == "5532y\r\n" &&
           readFile(station(n) + QStringLiteral("Sistema/seKvr550.exe")) == program;
}

// ---- Squid -------------------------------------------------------------------

int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

Squid::Squid(const Options& options) : port_(freePort())
{
    // Started as root, squid works as the user "proxy": its folder must be open to it.
    QFile::setPermissions(dir_.path(), QFileDevice::Permissions(0x7777));
    const QString d = dir_.path();
    QString auth = QStringLiteral("http_access allow all\n");
    if (options.ntlm) {
        auth = QStringLiteral("auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n"
                              "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n");
    } else if (!options.user.isEmpty()) {
        QProcess hash;
        hash.start(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-apr1"), options.password});
        if (!hash.waitForFinished(10000) || hash.exitCode() != 0)
            throw std::runtime_error("openssl passwd failed");
        writeFile(d + QStringLiteral("/passwd"), options.user.toUtf8() + ':' + hash.readAllStandardOutput().trimmed() + '\n');
        auth = QStringLiteral("auth_param basic program /usr/lib/squid/basic_ncsa_auth %1/passwd\n"
                              "auth_param basic realm kvr\nacl authed proxy_auth REQUIRED\n"
                              "http_access allow authed\nhttp_access deny all\n")
                   .arg(d);
    }
    writeFile(d + QStringLiteral("/hosts"), "127.0.0.1 localhost kvr.localhost\n");
    writeFile(d + QStringLiteral("/squid.conf"),
              QStringLiteral("http_port 127.0.0.1:%1\npid_filename %2/squid.pid\naccess_log stdio:%2/access.log\n"
                             "cache_log %2/cache.log\ncache_store_log none\ncoredump_dir %2\ncache deny all\n"
                             "shutdown_lifetime 0 seconds\nhosts_file %2/hosts\n%3")
                  .arg(port_)
                  .arg(d, auth)
                  .toUtf8());
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("squid"), {QStringLiteral("-N"), QStringLiteral("-f"), d + QStringLiteral("/squid.conf")});
    if (!process_.waitForStarted())
        throw std::runtime_error("squid could not be started");
    for (int i = 0; i < 200; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port_));
        if (probe.waitForConnected(100))
            return;
        QThread::msleep(50);
    }
    throw std::runtime_error("squid did not listen: " + process_.readAll().toStdString());
}

Squid::~Squid()
{
    stop();
}

void Squid::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished();
    }
}

QString Squid::address() const
{
    return QStringLiteral("http://") + name();
}

QString Squid::name() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QStringList Squid::accessLog() const
{
    return QString::fromUtf8(readFile(dir_.filePath(QStringLiteral("access.log")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// ---- MinisignKey -----------------------------------------------------------

namespace {
void minisign(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("minisign"), arguments);
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        throw std::runtime_error("minisign failed: " + tool.readAll().toStdString());
}
}  // namespace

MinisignKey::MinisignKey(const QString& folder, const QByteArray& password) : folder_(folder)
{
    QDir().mkpath(folder);
    const QStringList files{QStringLiteral("-p"), folder + QStringLiteral("/key.pub"), QStringLiteral("-s"),
                            folder + QStringLiteral("/key.sec")};
    if (password.isEmpty())  // minisign reads the password twice from a pipe
        minisign(QStringList{QStringLiteral("-G"), QStringLiteral("-W")} + files);
    else
        minisign(QStringList{QStringLiteral("-G")} + files, password + '\n' + password + '\n');
}

const MinisignKey& testKey(const QString& name)
{
    static QTemporaryDir folder;
    static std::map<QString, std::unique_ptr<MinisignKey>> keys;
    std::unique_ptr<MinisignKey>& key = keys[name];
    if (!key)
        key = std::make_unique<MinisignKey>(folder.filePath(name));
    return *key;
}

QString MinisignKey::secretKeyFile() const
{
    return folder_ + QStringLiteral("/key.sec");
}

QString MinisignKey::publicKeyFile() const
{
    return folder_ + QStringLiteral("/key.pub");
}

QString MinisignKey::publicKey() const
{
    return QString::fromLatin1(readFile(folder_ + QStringLiteral("/key.pub")).split('\n').value(1)).trimmed();
}

void MinisignKey::sign(const QString& file, bool legacy) const
{
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("-s"), folder_ + QStringLiteral("/key.sec"),
                          QStringLiteral("-m"), file};
    if (legacy)
        arguments << QStringLiteral("-l");
    minisign(arguments);
}

publication::Maker publishingWith(const MinisignKey& key, const QString& folder, qint64 now)
{
    publication::Maker maker;
    maker.folder = folder;
    maker.keyFile = key.secretKeyFile();
    maker.password = [] { return QByteArray(); };
    maker.archivers = {sevenZip(), std::chrono::minutes(1)};
    maker.say = [](const QString&) {};
    maker.now = now;
    return maker;
}

// ---- SmallFileSystem --------------------------------------------------------

SmallFileSystem::SmallFileSystem(const QString& folder, qint64 bytes) : folder_(folder)
{
    QProcess mount;
    mount.setProcessChannelMode(QProcess::MergedChannels);
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=%1").arg(bytes), QStringLiteral("tmpfs"), folder});
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        whyNot_ = QStringLiteral("cannot mount a small tmpfs here (needs Linux and root): ") +
                  QString::fromLocal8Bit(mount.readAll()).trimmed();
}

SmallFileSystem::~SmallFileSystem()
{
    if (mounted())
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder_});
}

void SmallFileSystem::fill() const
{
    QFile filler(folder_ + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot create the filler file");
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {
    }
}

// ---- Firebird -------------------------------------------------------------

namespace {
QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

void isql(const QStringList& arguments, const QString& script)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("isql-fb"), QStringList{QStringLiteral("-q"), QStringLiteral("-b")} + arguments);
    p.write(script.toUtf8());
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        throw std::runtime_error("isql failed: " + p.readAll().toStdString());
}
}  // namespace

bool Firebird::available()
{
    return !env("KVR_FB_HOST").isEmpty();
}
QString Firebird::host()
{
    return env("KVR_FB_HOST");
}
QString Firebird::password()
{
    return env("KVR_FB_PASSWORD");
}

QString Firebird::createDatabase(const QString& name, const QString& statements)
{
    const QString file = env("KVR_FB_DATA") + QLatin1Char('/') + name + QLatin1Char('-') +
                         QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
    isql({}, QStringLiteral("create database '%1:%2' user 'SYSDBA' password '%3';\n%4\ncommit;\n")
                 .arg(host(), file, password(), statements));
    return file;
}

void Firebird::run(const QString& database, const QString& statements)
{
    isql({QStringLiteral("-user"), QStringLiteral("SYSDBA"), QStringLiteral("-password"), password(),
          host() + QLatin1Char(':') + database},
         statements + QStringLiteral("\ncommit;\n"));
}

void Firebird::createEmbedded(const QString& file, const QString& statements)
{
    isql({}, QStringLiteral("create database '%1' user 'SYSDBA';\n%2\ncommit;\n").arg(file, statements));
}

static void control(const char* verb)
{
    if (QProcess::execute(env("KVR_FB_CTL"), {env("KVR_FB_DIR"), QString::fromLatin1(verb)}) != 0)
        throw std::runtime_error(std::string("firebird-ctl ") + verb + " failed");
}

void Firebird::stop()
{
    control("stop");
}
void Firebird::start()
{
    control("start");
}

}  // namespace kvrtest
