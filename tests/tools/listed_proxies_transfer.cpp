// The transfer program with the system's proxies given, for the tests: the
// system's answer comes from an application's proxy factory, the way Qt's
// gives the Windows user's settings, a list of entries. KVR_TEST_SYSTEM_PROXIES
// lists them ("127.0.0.1:3128, direct"), and each question adds a line to the
// file KVR_TEST_SYSTEM_ASKED.
#include "transfer/serving.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkProxyFactory>


namespace {

class ListedProxies : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override
    {
        QFile asked(qEnvironmentVariable("KVR_TEST_SYSTEM_ASKED"));
        if (asked.open(QIODevice::Append))
            asked.write("asked\n");
        QList<QNetworkProxy> entries;
        for (const QString& entry : qEnvironmentVariable("KVR_TEST_SYSTEM_PROXIES").split(QStringLiteral(", "))) {
            const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
            entries.append(entry == QStringLiteral("direct")
                               ? QNetworkProxy(QNetworkProxy::NoProxy)
                               : QNetworkProxy(QNetworkProxy::HttpProxy, entry.left(colon),
                                               quint16(entry.mid(colon + 1).toUInt())));
        }
        return entries;
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QNetworkProxyFactory::setApplicationProxyFactory(new ListedProxies);
    serving::serveAndEnd();
}
