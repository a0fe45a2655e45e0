// atualizakvr-publicar: the maker's one command for a release. It packs the
// release folder into the version's package with 7-Zip, checks the package
// gives back those very files, signs it with the maker's minisign key, lists
// it in the signed release index, and keeps the last releases; --retirar
// withdraws a release. Exit code 0 when done, 1 on a failure (the message
// names the file and the reason), 2 on a wrong command line.
#include "base/kvrerror.h"
#include "platform/platform.h"
#include "progressline.h"
#include "publishing/publication.h"
#include "workstation/locations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>

#include <chrono>
#include <cstdio>
#include <optional>

namespace {

const char kUsage[] =
    "Usage: atualizakvr-publicar --versao=V --origem=FOLDER --destino=FOLDER --chave=FILE\n"
    "                            [--manter=N] [--7zip=PROGRAM] [--chave-anterior=FILE.pub]\n"
    "       atualizakvr-publicar --retirar=V --motivo=TEXT --destino=FOLDER --chave=FILE\n"
    "                            [--chave-anterior=FILE.pub]\n"
    "\n"
    "Publishes release V: packs the files of --origem (the installation as tested)\n"
    "into update_kvrv<V>.7z with 7-Zip, checks it unpacks to those very files,\n"
    "signs it with the minisign secret key --chave, and lists it in the signed\n"
    "release index atualizakvr-index.json of --destino (the folder the download\n"
    "service serves). Keeps the last N releases published (5 unless given).\n"
    "--retirar withdraws release V: workstations refuse it and show the reason.\n"
    "--chave-anterior: the public key of the key before --chave, which the index\n"
    "in --destino may still be signed with (once, after a move to a new key).\n"
    "\n"
    "The key's password is taken from ATUALIZAKVR_SENHA_CHAVE when it is set,\n"
    "else asked for. Options take their value after '=' or as the next argument.\n"
    "On a terminal a line shows how far each long step is. Ctrl-C stops it and\n"
    "leaves the publication folder as it was.\n"
    "Exit code: 0 done; 1 failed (the message says which file and why); 2 wrong\n"
    "command line.\n";

const QStringList kOptions{QStringLiteral("versao"), QStringLiteral("origem"), QStringLiteral("destino"),
                           QStringLiteral("chave"),  QStringLiteral("manter"), QStringLiteral("7zip"),
                           QStringLiteral("retirar"), QStringLiteral("motivo"), QStringLiteral("chave-anterior")};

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
        if (!argument.startsWith(QStringLiteral("--")) || !kOptions.contains(name))
            throw UsageError(QStringLiteral("unknown option \"%1\"").arg(argument));
        if (given.contains(name))
            throw UsageError(QStringLiteral("the option --%1 is given twice").arg(name));
        if (argument.contains(QLatin1Char('=')))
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

QByteArray password(QTextStream& err)
{
    if (qEnvironmentVariableIsSet("ATUALIZAKVR_SENHA_CHAVE"))
        return qgetenv("ATUALIZAKVR_SENHA_CHAVE");
    err << "Password of the secret key: " << Qt::flush;
    const std::optional<QByteArray> line = platform::readSecretLine();
    if (!line)
        throw KvrError(QStringLiteral("No password was given for the secret key (set ATUALIZAKVR_SENHA_CHAVE or type it)"));
    return *line;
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
    maker.keyFile = required(given, QStringLiteral("chave"));
    maker.formerKeyFile = given.value(QStringLiteral("chave-anterior"));
    maker.password = [&err] { return password(err); };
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
        if (platform::stopRequested())  // whatever the step under way said of it
            err << "atualizakvr-publicar: stopped as asked; nothing was published and the publication folder is as it "
                   "was\n";
        else
            err << "atualizakvr-publicar: " << e.message() << '\n';
        return 1;
    }
}
