#pragma once

#include "publishing/publication.h"
#include "window/UPrincipal.h"
#include "workstation/locations.h"

#include <QByteArray>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// Readable QStrings in test failures and messages.
inline std::ostream& operator<<(std::ostream& os, const QString& s)
{
    return os << '"' << s.toStdString() << '"';
}

namespace kvrtest {

// Names each case of a parameterised test after its case's name field.
struct ByName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// A widget of the window by the object name the form gives it, as a user
// finds it by what it shows, or its timer ("Timer1") or tray icon
// ("TrayIcon1"). Throws, failing the test, when there is none.
template <typename W> W& widget(const QWidget& window, const char* name)
{
    W* found = window.findChild<W*>(QString::fromLatin1(name));
    if (!found)
        throw std::logic_error(std::string("the window has no widget named ") + name);
    return *found;
}

QString sevenZip();
QString winrarStandIn();
QString sourceDir();

void writeFile(const QString& path, const QByteArray& bytes);
// size pseudo-random bytes, the same for the same seed.
QByteArray noise(qsizetype size, quint32 seed);
QByteArray readFile(const QString& path);

// The product's waits cut to nothing; the tick far away unless a test wants it.
Timing fastTiming();

// A workstation in a temporary folder: the package folder with its Versoes
// folder, an installation folder and a settings file path.
class Workstation {
public:
    Workstation();
    QString path(const QString& relative) const { return root_.filePath(relative); }
    QString versoes(const QString& name) const { return locations.workstationFile(name); }
    QString installDir() const { return path(QStringLiteral("Sistema/")); }
    void writeVersoes(const QString& name, const QByteArray& bytes) const { writeFile(versoes(name), bytes); }
    std::unique_ptr<TF_Principal> window(const Timing& timing = fastTiming()) const;

    Locations locations;

private:
    QTemporaryDir root_;
};

// Writes a program at path that notes each call's arguments, a line a call,
// in log, then runs program with them: shows which archiver work a step did.
void writeRecordingWrapper(const QString& path, const QString& program, const QString& log);
// The calls noted in log, each as its arguments joined by blanks.
QStringList recordedCalls(const QString& log);

// Makes a 7z archive holding the given files (name -> content); files that
// start with "#!" are stored as runnable.
void makePackage(const QString& archive, const std::map<QString, QByteArray>& files);

// The message of the KvrError the step raised, or "(no error)".
QString errorOf(const std::function<void()>& step);

// What an error box showed.
struct Box {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format = Qt::AutoText;
};

// Runs action; every modal error box it opens is recorded and closed.
std::vector<Box> boxesShownBy(const std::function<void()>& action);

// Runs the event loop, as the program does, until the window closes (the
// program would end there), until done() holds, or at most timeoutMs.
// Returns whether it ended for one of the first two reasons.
bool runEventLoop(QWidget& window, const std::function<bool()>& done, int timeoutMs = 30000);

// A ConexaoTorvalisk.ini for this login.
QByteArray settingsText(const QString& hostname, const QString& database, const QString& password);

// The local HTTPS package service, on a loopback port, with its own authority.
class PackageServer {
public:
    struct Options {
        double stallSeconds = 10.0;
        int port = 0;          // 0: any free port
        QString certificates;  // folder of the authority and the server's certificate
    };
    PackageServer() : PackageServer(Options{}) {}
    explicit PackageServer(const Options& options);
    ~PackageServer();
    // https://host:port; kvr.localhost is loopback too, and not taken for it
    // by proxy rules that send localhost straight.
    QString base(const QString& host = QStringLiteral("localhost")) const;
    int port() const { return port_; }
    QString caFile() const { return certificates_ + QStringLiteral("/ca.pem"); }
    QString root() const { return dir_.filePath(QStringLiteral("root")); }
    QString file(const QString& version) const;
    QStringList requests() const;

private:
    QTemporaryDir dir_;
    QString certificates_;
    QProcess process_;
    int port_ = 0;
};

// Debian's squid on a free loopback port with a configuration of its own,
// stopped when the object goes; it finds localhost and kvr.localhost on
// loopback. With a user, it asks for Basic credentials;
// with ntlm, for NTLM ones, which its fake helper takes from anyone.
class Squid {
public:
    struct Options {
        QString user;  // empty: no authentication
        QString password;
        bool ntlm = false;
    };
    explicit Squid(const Options& options);
    ~Squid();
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;
    QString address() const;  // http://127.0.0.1:port
    QString name() const;     // 127.0.0.1:port
    // Ends squid, which writes out every request it served.
    void stop();
    QStringList accessLog() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

// An office's workstations side by side, each the updater's whole run in a
// process of its own (workstation_updater) with its own package and
// installation folders under folder/pc<n>/, the flag given ("nao" unless
// said), and the settings text given; they start together. An office made
// again on the same folder goes on from what the last one left installed.
class Office {
public:
    struct Service {
        QString base;
        QString caFile;
        QString trustedKeys;
        QStringList computers;  // their names in the site's database; none: the system's
        QByteArray flag = "nao\r\n";  // abrirKVR.txt
        QString platform = QStringLiteral("offscreen");  // Qt's platform plugin; empty: the caller's
        // What runs: this build's by default, or another build's through a
        // launcher (a Windows build under Wine).
        struct Programs {
            QStringList launcher;  // the program and arguments the updater is run by; none: run directly
            QString updater = QStringLiteral(KVR_WORKSTATION_UPDATER);
            QString sevenZip = kvrtest::sevenZip();
            QString winrar = winrarStandIn();
            QString drive;  // before the paths the updater is given: "Z:" for Wine's view of this system
        } programs{};
    };
    Office(const QString& folder, int workstations, const QByteArray& settings, const Service& service);
    ~Office();
    Office(const Office&) = delete;
    Office& operator=(const Office&) = delete;
    // Waits for every workstation to end; false when one did not within ms.
    bool waitForAll(int ms);
    const std::vector<std::unique_ptr<QProcess>>& updaters() const { return updaters_; }
    // The workstation's folder, ending with a separator.
    QString station(int n) const;
    QString log(int n) const;
    bool updated(int n, const QByteArray& program) const;

private:
    QString folder_;
    std::vector<std::unique_ptr<QProcess>> updaters_;
};

// A loopback port nothing listens on.
int freePort();

// A size-limited tmpfs mounted on an existing folder while the object lives,
// for disk-full cases on a real file system. Mounting needs privileges a run
// may lack: whyNot() then says so and the test skips.
class SmallFileSystem {
public:
    SmallFileSystem(const QString& folder, qint64 bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return whyNot_.isEmpty(); }
    QString whyNot() const { return whyNot_; }
    // Takes up every free byte with a file named filler.
    void fill() const;

private:
    QString folder_;
    QString whyNot_;
};

// A maker's minisign key pair, made by the real minisign program.
class MinisignKey {
public:
    // Without a password, or encrypted with it.
    explicit MinisignKey(const QString& folder, const QByteArray& password = {});
    QString secretKeyFile() const;
    QString publicKeyFile() const;
    // The base64 line of the public key file, as KVR_TRUSTED_KEYS takes it.
    QString publicKey() const;
    // Writes file.minisig: prehashed, or in the legacy form.
    void sign(const QString& file, bool legacy = false) const;

private:
    QString folder_;
};

// A key of the test program by name ("maker", "stranger"), made at its first
// use and kept until the program ends: a suite's cases share it.
const MinisignKey& testKey(const QString& name);

// How the maker publishes into folder with key (one without a password), at
// now: quiet, with the tests' 7-Zip.
publication::Maker publishingWith(const MinisignKey& key, const QString& folder, qint64 now);

// The tests' private Firebird server, started by scripts/test.
class Firebird {
public:
    static bool available();
    static QString host();
    static QString password();
    // Creates a database on the server and runs the statements in it.
    static QString createDatabase(const QString& name, const QString& statements);
    // Runs statements in an existing database, as another client would.
    static void run(const QString& database, const QString& statements);
    // Creates a database file for the embedded engine.
    static void createEmbedded(const QString& file, const QString& statements);
    static void stop();
    static void start();
};

}  // namespace kvrtest
