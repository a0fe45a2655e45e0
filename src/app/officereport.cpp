#include "app/officereport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace officereport {
namespace {

enum class Kind { Silent, Failing, Behind, Waiting, Current };

Kind kindOf(const stationstate::State& s, const QString& required, const QDateTime& now)
{
    if (!s.lastAttempt.isValid() || s.lastAttempt.daysTo(now) >= kSilentDays)
        return Kind::Silent;
    if (s.result == stationstate::Result::Error)
        return Kind::Failing;
    if (s.installed != required)
        return Kind::Behind;
    if (s.result == stationstate::Result::Waiting)
        return Kind::Waiting;
    return Kind::Current;
}

QString when(const QDateTime& t)
{
    return t.isValid() ? t.toString(QStringLiteral("dd/MM HH:mm")) : QStringLiteral("-");
}

bool shown(const sitetrial::Version& v)
{
    return v.state != sitetrial::State::Released;
}

QString versionLine(const sitetrial::Version& v)
{
    if (v.state == sitetrial::State::Trial && v.computer.isEmpty())  // given up by a workstation that could not install it
        return QStringLiteral("versão %1 em ensaio, sem estação desde %2: a próxima que precisar dela a ensaia\n")
            .arg(printable(v.version), when(v.since));
    if (v.state == sitetrial::State::Trial)
        return QStringLiteral("versão %1 em ensaio em %2 desde %3, visto %4\n")
            .arg(printable(v.version), printable(v.computer), when(v.since), when(v.renewed));
    const QString by = v.computer.isEmpty() ? QStringLiteral("pelo administrador") : QStringLiteral("por ") + printable(v.computer);
    return QStringLiteral("versão %1 retida desde %2 %3%4\n")
        .arg(printable(v.version), when(v.since), by, v.reason.isEmpty() ? QString() : QStringLiteral(": ") + printable(v.reason));
}

}  // namespace

QString printable(QString text)
{
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ? ' ' : '?');
    return text.simplified();
}

QString text(QList<stationstate::State> rows, const QString& required, const QDateTime& now,
             const QList<sitetrial::Version>& versions)
{
    std::stable_sort(rows.begin(), rows.end(), [&](const stationstate::State& a, const stationstate::State& b) {
        const Kind x = kindOf(a, required, now);
        const Kind y = kindOf(b, required, now);
        return x != y ? x < y : a.computer < b.computer;
    });
    QString out;
    int current = 0;
    int failing = 0;
    int behind = 0;
    int waiting = 0;
    int silent = 0;
    QDateTime failingSince;
    qint64 silentDays = 0;
    for (const stationstate::State& s : rows) {
        // How the last update came and what it cost the office's link.
        const QString came = s.source == stationstate::Source::None
                                 ? QString()
                                 : QStringLiteral("  origem: %1, %2 bytes").arg(stationstate::nameOf(s.source)).arg(s.bytes);
        out += QStringLiteral("%1 %2 %3 desde %4  visto %5%6%7\n")
                   .arg(printable(s.computer), -20)
                   .arg(s.installed.isEmpty() ? QStringLiteral("-") : printable(s.installed), -10)
                   .arg(stationstate::nameOf(s.result), -10)
                   .arg(when(s.since), when(s.lastAttempt), came,
                        s.error.isEmpty() ? QString() : QStringLiteral("  ") + printable(s.error).left(80));
        switch (kindOf(s, required, now)) {
        case Kind::Silent:
            ++silent;
            silentDays = std::max(silentDays, s.lastAttempt.isValid() ? s.lastAttempt.daysTo(now) : 0);
            break;
        case Kind::Failing:
            ++failing;
            if (!failingSince.isValid() || s.since < failingSince)
                failingSince = s.since;
            break;
        case Kind::Behind:
            ++behind;
            break;
        case Kind::Waiting:
            ++waiting;
            break;
        case Kind::Current:
            ++current;
            break;
        }
    }
    QStringList parts{QStringLiteral("%1 na %2").arg(current).arg(required)};
    if (behind)
        parts.append(QStringLiteral("%1 em versão anterior").arg(behind));
    if (waiting)
        parts.append(QStringLiteral("%1 aguardando download").arg(waiting));
    if (failing)
        parts.append(QStringLiteral("%1 com erro desde %2").arg(failing).arg(when(failingSince)));
    if (silent)
        parts.append(QStringLiteral("%1 sem notícias há %2 dias").arg(silent).arg(silentDays));
    out += QStringLiteral("%1 estações: %2\n").arg(rows.size()).arg(parts.join(QStringLiteral(", ")));
    // Nothing heard is no news of an office that is well.
    if (rows.size() == silent)
        out += QStringLiteral("nenhuma estação deu notícias nos últimos %1 dias\n").arg(kSilentDays);
    // Held first: the office waits on an administrator for those.
    for (const sitetrial::State state : {sitetrial::State::Held, sitetrial::State::Trial})
        for (const sitetrial::Version& v : versions)
            if (v.state == state)
                out += versionLine(v);
    return out;
}

QByteArray json(const QList<stationstate::State>& rows, const QString& required,
                const QList<sitetrial::Version>& versions)
{
    QJsonArray list;
    for (const stationstate::State& s : rows)
        list.append(QJsonObject{{QStringLiteral("estacao"), s.computer},
                                {QStringLiteral("usuario"), s.user},
                                {QStringLiteral("versao_atualizador"), s.updaterVersion},
                                {QStringLiteral("versao_instalada"), s.installed},
                                {QStringLiteral("versao_exigida"), s.required},
                                {QStringLiteral("resultado"), stationstate::nameOf(s.result)},
                                {QStringLiteral("erro"), s.error},
                                {QStringLiteral("origem"), stationstate::nameOf(s.source)},
                                {QStringLiteral("bytes"), double(s.bytes)},
                                {QStringLiteral("ultima_tentativa"), s.lastAttempt.toString(Qt::ISODate)},
                                {QStringLiteral("ultimo_sucesso"), s.lastSuccess.toString(Qt::ISODate)},
                                {QStringLiteral("desde"), s.since.toString(Qt::ISODate)}});
    QJsonArray trials;
    for (const sitetrial::Version& v : versions)
        if (shown(v))
            trials.append(QJsonObject{{QStringLiteral("versao"), v.version},
                                      {QStringLiteral("estado"), sitetrial::nameOf(v.state)},
                                      {QStringLiteral("estacao"), v.computer},
                                      {QStringLiteral("motivo"), v.reason},
                                      {QStringLiteral("desde"), v.since.toString(Qt::ISODate)},
                                      {QStringLiteral("renovado"), v.renewed.toString(Qt::ISODate)},
                                      {QStringLiteral("liberacoes"), double(v.releases)}});
    return QJsonDocument(QJsonObject{{QStringLiteral("versao_exigida"), required},
                                     {QStringLiteral("estacoes"), list},
                                     {QStringLiteral("versoes"), trials}})
        .toJson();
}

int exitCode(const QList<stationstate::State>& rows, const QString& required, const QDateTime& now,
             const QList<sitetrial::Version>& versions)
{
    for (const sitetrial::Version& v : versions)
        if (v.state == sitetrial::State::Held)
            return 1;
    bool heard = false;
    for (const stationstate::State& s : rows) {
        if (kindOf(s, required, now) == Kind::Silent)
            continue;
        heard = true;
        if (s.installed != required)
            return 1;
    }
    return heard ? 0 : 1;
}

}  // namespace officereport
