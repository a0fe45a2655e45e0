// atualizakvr-publicar: the maker's one command for a release. It packs the
// release folder into the version's package with 7-Zip, checks the package
// gives back those very files, signs it with the maker's minisign key, lists
// it in the signed release index, and keeps the last releases; --retirar
// withdraws a release. Exit code 0 when done, 1 on a failure (the message
// names the file and the reason), 2 on a wrong command line.
#include "base/kvrerror.h"
#include "platform/platform.h"
#include "progressline.h"
#include "publishing/keyrotation.h"
#include "publishing/progress.h"
#include "publishing/publication.h"
#include "publishing/signing.h"
#include "workstation/locations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

const char kUsage[] =
    "Usage: atualizakvr-publicar --versao=V --origem=FOLDER --destino=FOLDER --chave=FILE\n"
    "                            [--manter=N] [--7zip=PROGRAM] [--chave-anterior=FILE.pub]\n"
    "       atualizakvr-publicar --retirar=V --motivo=TEXT --destino=FOLDER --chave=FILE\n"
    "                            [--chave-anterior=FILE.pub]\n"
    "       atualizakvr-publicar --renovar --destino=FOLDER --chave=FILE [--validade=DAYS]\n"
    "       atualizakvr-publicar --nova-chave=NEW.pub --raiz=ROOT.key --destino=FOLDER\n"
    "                            [--proxima-raiz=NEXT.pub]\n"
    "       atualizakvr-publicar --revogar-chave=OLD.pub --chave=NEW.key --raiz=ROOT.key\n"
    "                            --destino=FOLDER\n"
    "       atualizakvr-publicar --nova-raiz=NEXT.key --proxima-raiz=AFTER.pub --raiz=ROOT.key\n"
    "                            --destino=FOLDER\n"
    "       atualizakvr-publicar --renovar-chaves --raiz=ROOT.key --destino=FOLDER\n"
    "\n"
    "Publishes release V: packs the files of --origem (the installation as tested)\n"
    "into update_kvrv<V>.7z with 7-Zip, checks it unpacks to those very files,\n"
    "signs it with the minisign secret key --chave, and lists it in the signed\n"
    "release index atualizakvr-index.json of --destino (the folder the download\n"
    "service serves). Keeps the last N releases published (5 unless given).\n"
    "--retirar withdraws release V: workstations refuse it and show the reason.\n"
    "--chave-anterior: the public key of the key before --chave, which the index\n"
    "in --destino may still be signed with (once, after a move to a new key).\n"
    "--validade: days a new index is valid (14 unless given); --renovar signs the\n"
    "same index anew with a new serial and expiry (a weekly job).\n"
    "The keys file atualizakvr-chaves-<N>.json, signed by the offline root:\n"
    "--nova-chave trusts a release key (the first also commits to --proxima-raiz);\n"
    "--revogar-chave revokes one and signs the index and every package it lists\n"
    "anew with --chave; --nova-raiz moves to the next root committed to, which\n"
    "commits to --proxima-raiz; --renovar-chaves gives it a new expiry (a year).\n"
    "\n"
    "The key's password is taken from ATUALIZAKVR_SENHA_CHAVE when it is set,\n"
    "else asked for. Options take their value after '=' or as the next argument.\n"
    "On a terminal a line shows how far each long step is. Ctrl-C stops it and\n"
    "leaves the publication folder as it was.\n"
    "Exit code: 0 done; 1 failed (the message says which file and why); 2 wrong\n"
    "command line.\n";

const QStringList kOptions{QStringLiteral("versao"),        QStringLiteral("origem"),        QStringLiteral("destino"),
                           QStringLiteral("chave"),         QStringLiteral("manter"),        QStringLiteral("7zip"),
                           QStringLiteral("retirar"),       QStringLiteral("motivo"),        QStringLiteral("chave-anterior"),
                           QStringLiteral("validade"),      QStringLiteral("raiz"),          QStringLiteral("nova-chave"),
                           QStringLiteral("revogar-chave"), QStringLiteral("nova-raiz"),     QStringLiteral("proxima-raiz")};
// Options without a value.
const QStringList kFlags{QStringLiteral("renovar"), QStringLiteral("renovar-chaves")};
// One verb a run.
const QStringList kVerbs{QStringLiteral("retirar"),    QStringLiteral("renovar"),   QStringLiteral("nova-chave"),
                         QStringLiteral("revogar-chave"), QStringLiteral("nova-raiz"), QStringLiteral("renovar-chaves")};

class UsageError : public KvrError {
public:
    using KvrError::KvrError;
};

// Each option once, as --name=value or --name value.
QMap<QString, QString> parse(const QStringList& arguments)
{
    QMap<QString, QString> given;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const QString name = argument.mid(2).section(QLatin1Char('='), 0, 0);
        if (!argument.startsWith(QStringLiteral("--")) || !(kOptions.contains(name) || kFlags.contains(name)))
            throw UsageError(QStringLiteral("unknown option \"%1\"").arg(argument));
        if (given.contains(name))
            throw UsageError(QStringLiteral("the option --%1 is given twice").arg(name));
        if (kFlags.contains(name)) {
            if (argument.contains(QLatin1Char('=')))
                throw UsageError(QStringLiteral("the option --%1 takes no value").arg(name));
            given[name] = QStringLiteral("yes");
        } else if (argument.contains(QLatin1Char('=')))
            given[name] = argument.section(QLatin1Char('='), 1);
        else if (i + 1 < arguments.size())
            given[name] = arguments[++i];
        else
            throw UsageError(QStringLiteral("the option --%1 has no value").arg(name));
    }
    return given;
}

QString required(const QMap<QString, QString>& given, const QString& name)
{
    if (given.value(name).isEmpty())
        throw UsageError(QStringLiteral("the option --%1 is missing").arg(name));
    return given.value(name);
}

QByteArray password(QTextStream& err, const char* variable = "ATUALIZAKVR_SENHA_CHAVE",
                    const char* which = "the secret key")
{
    if (qEnvironmentVariableIsSet(variable))
        return qgetenv(variable);
    err << "Password of " << which << ": " << Qt::flush;
    const std::optional<QByteArray> line = platform::readSecretLine();
    if (!line)
        throw KvrError(QStringLiteral("No password was given for %1 (set %2 or type it)")
                           .arg(QString::fromLatin1(which), QString::fromLatin1(variable)));
    return *line;
}

// The keys file's verbs: the root is given only to them.
int runKeys(const QString& verb, const QMap<QString, QString>& given, const publication::Maker& maker, QTextStream& err)
{
    for (const char* other : {"versao", "origem", "manter", "motivo", "chave-anterior", "7zip"})
        if (given.contains(QString::fromLatin1(other)))
            throw UsageError(QStringLiteral("--%1 takes no --%2").arg(verb, QString::fromLatin1(other)));
    keyrotation::Roots roots;
    roots.folder = maker.folder;
    roots.rootFile = required(given, QStringLiteral("raiz"));
    roots.rootPassword = [&err] { return password(err, "ATUALIZAKVR_SENHA_RAIZ", "the root key"); };
    roots.now = maker.now;
    roots.say = maker.say;
    const QString next = given.value(QStringLiteral("proxima-raiz"));
    if (verb == QStringLiteral("nova-chave")) {
        keyrotation::addKey(roots, given.value(verb), next);
    } else if (verb == QStringLiteral("revogar-chave")) {
        // The serial workstations keep from then on: the one published last here.
        const QString fresh = keysfile::lineOf(signing::load(maker.keyFile, maker.password).publicKey());
        keyrotation::revokeKey(roots, given.value(verb), fresh, [&maker] { return publication::lastSerial(maker.folder); });
        publication::resignAll(maker);
    } else if (verb == QStringLiteral("nova-raiz")) {
        if (next.isEmpty())
            throw UsageError(QStringLiteral("--nova-raiz needs --proxima-raiz, the public key of the root after it"));
        keyrotation::moveToNextRoot(roots, given.value(verb),
                                    [&err] { return password(err, "ATUALIZAKVR_SENHA_NOVA_RAIZ", "the next root"); }, next);
    } else {
        keyrotation::renew(roots);
    }
    // Workstations look at the keys file when the index names a newer
    // version: until the index is signed anew, a new root or a renewed keys
    // file reaches none of them.
    if (verb == QStringLiteral("nova-raiz") || verb == QStringLiteral("renovar-chaves"))
        maker.say(QStringLiteral("Then sign the index anew with a release key, so that workstations take this keys "
                                 "version: atualizakvr-publicar --renovar --destino=%1 --chave=KEY")
                      .arg(maker.folder));
    return 0;
}

int run(const QMap<QString, QString>& given, QTextStream& out, QTextStream& err)
{
    out << Qt::flush;
    // Plain lines when the output is no terminal (a file, a pipe, a log).
    std::optional<ProgressLine> line;
    if (platform::outputIsTerminal())
        line.emplace(stdout);
    publication::Maker maker;
    maker.folder = required(given, QStringLiteral("destino"));
    const bool rootOnly = given.contains(QStringLiteral("nova-chave")) || given.contains(QStringLiteral("nova-raiz")) ||
                          given.contains(QStringLiteral("renovar-chaves"));
    if (rootOnly && given.contains(QStringLiteral("chave")))
        throw UsageError(QStringLiteral("the root's commands sign with --raiz alone, not --chave"));
    maker.keyFile = rootOnly ? QString() : required(given, QStringLiteral("chave"));
    maker.formerKeyFile = given.value(QStringLiteral("chave-anterior"));
    // Asked once, however many steps load the key.
    maker.password = [&err, asked = std::make_shared<std::optional<QByteArray>>()] {
        if (!*asked)
            *asked = password(err);
        return **asked;
    };
    maker.archivers = {given.value(QStringLiteral("7zip"), builtinLocations().sevenZip), std::chrono::hours(4)};
    maker.say = [&out, &line](const QString& said) {
        if (line)
            line->say(said);
        else
            out << said << '\n' << Qt::flush;
    };
    if (line)
        maker.progress = [&line](const QString& what, qint64 done, qint64 total) { line->show(what, done, total); };
    maker.now = QDateTime::currentSecsSinceEpoch();
    QStringList verbs;
    for (const QString& verb : kVerbs)
        if (given.contains(verb))
            verbs.append(verb);
    if (verbs.size() > 1)
        throw UsageError(QStringLiteral("--%1 and --%2 are two commands: give one").arg(verbs[0], verbs[1]));
    if (given.contains(QStringLiteral("validade"))) {
        bool number = true;
        maker.validityDays = given.value(QStringLiteral("validade")).toInt(&number);
        if (!number || maker.validityDays < 1 || maker.validityDays > 366)
            throw UsageError(QStringLiteral("--validade must be a number of days from 1 to 366"));
    }
    const QString verb = verbs.value(0);
    if (verb == QStringLiteral("nova-chave") || verb == QStringLiteral("nova-raiz") ||
        verb == QStringLiteral("renovar-chaves")) {
        maker.keyFile.clear();
        return runKeys(verb, given, maker, err);
    }
    if (given.contains(QStringLiteral("raiz")) && verb != QStringLiteral("revogar-chave"))
        throw UsageError(QStringLiteral("--raiz goes with --nova-chave, --revogar-chave, --nova-raiz or --renovar-chaves"));
    if (verb == QStringLiteral("revogar-chave"))
        return runKeys(verb, given, maker, err);
    if (verb == QStringLiteral("renovar")) {
        for (const char* other : {"versao", "origem", "manter", "motivo"})
            if (given.contains(QString::fromLatin1(other)))
                throw UsageError(QStringLiteral("--renovar takes no --%1").arg(QString::fromLatin1(other)));
        publication::renew(maker);
        return 0;
    }
    if (given.contains(QStringLiteral("retirar"))) {
        for (const char* other : {"versao", "origem", "manter"})
            if (given.contains(QString::fromLatin1(other)))
                throw UsageError(QStringLiteral("--retirar takes no --%1").arg(QString::fromLatin1(other)));
        publication::withdraw(maker, given.value(QStringLiteral("retirar")), required(given, QStringLiteral("motivo")));
        return 0;
    }
    if (given.contains(QStringLiteral("motivo")))
        throw UsageError(QStringLiteral("--motivo goes with --retirar"));
    bool number = true;
    maker.keep = given.value(QStringLiteral("manter"), QStringLiteral("5")).toInt(&number);
    if (!number || maker.keep < 1)
        throw UsageError(QStringLiteral("--manter must be a number of releases, 1 or more"));
    publication::publish(maker, required(given, QStringLiteral("versao")), required(given, QStringLiteral("origem")));
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    platform::stopOnConsoleInterrupt();
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        out << kUsage;
        return 0;
    }
    try {
        return run(parse(arguments), out, err);
    } catch (const UsageError& e) {
        err << "atualizakvr-publicar: " << e.message() << '\n' << kUsage;
        return 2;
    } catch (const KvrError& e) {
        out << Qt::flush;
        // Whatever the step under way said of it, but for the renames' own errors.
        if (platform::stopRequested() && !progress::pastLastStop())
            err << "atualizakvr-publicar: stopped as asked; nothing was published and the publication folder is as it "
                   "was\n";
        else
            err << "atualizakvr-publicar: " << e.message() << '\n';
        return 1;
    }
}
