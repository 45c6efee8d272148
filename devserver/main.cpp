#include "devserver.h"
#include "tcplistener.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Also names the folder of the default account file.
    QCoreApplication::setApplicationName(QStringLiteral("velmora-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Local development server for the Velmora client: hands out "
                           "verification codes on the console and registers accounts."));
    parser.addHelpOption();
    const QCommandLineOption portOption(
            QStringLiteral("port"),
            QStringLiteral("Port on 127.0.0.1 to listen on, 0 for any free one (default: 8082)."),
            QStringLiteral("N"), QStringLiteral("8082"));
    const QString defaultDb = DevServer::defaultDatabasePath();
    const QCommandLineOption dbOption(
            QStringLiteral("db"),
            QStringLiteral("SQLite file of the accounts (default: %1).").arg(defaultDb),
            QStringLiteral("PATH"), defaultDb);
    const QCommandLineOption maxConnectionsOption(
            QStringLiteral("max-connections"),
            QStringLiteral("Connections served at once; fewer when the open-file limit is low "
                           "(default: %1).")
                    .arg(TcpListener::defaultMaxConnections),
            QStringLiteral("N"), QString::number(TcpListener::defaultMaxConnections));
    const QCommandLineOption idleOption(
            QStringLiteral("idle-timeout"),
            QStringLiteral("Seconds after which a silent connection is closed (default: %1).")
                    .arg(TcpListener::defaultIdleTimeoutMs / 1000),
            QStringLiteral("S"), QString::number(TcpListener::defaultIdleTimeoutMs / 1000));
    const QCommandLineOption maxCodesOption(
            QStringLiteral("max-codes"),
            QStringLiteral("Addresses with a verification code held at once (default: %1).")
                    .arg(VerificationCodes::defaultMaxCodes),
            QStringLiteral("N"), QString::number(VerificationCodes::defaultMaxCodes));
    parser.addOption(portOption);
    parser.addOption(dbOption);
    parser.addOption(maxConnectionsOption);
    parser.addOption(idleOption);
    parser.addOption(maxCodesOption);
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err << "velmora-devserver: not a port number: " << parser.value(portOption) << Qt::endl;
        return 2;
    }

    const auto positive = [&](const QCommandLineOption &option, int most, int *value) {
        bool ok = false;
        *value = parser.value(option).toInt(&ok);
        if (ok && *value >= 1 && *value <= most)
            return true;
        err << "velmora-devserver: --" << option.names().constFirst() << " takes a whole number "
            << "from 1 to " << most << ", not " << parser.value(option) << Qt::endl;
        return false;
    };
    int wantedConnections = 0;
    int idleSeconds = 0;
    int maxCodes = 0;
    if (!positive(maxConnectionsOption, 1000000, &wantedConnections)
        || !positive(idleOption, 3600, &idleSeconds)
        || !positive(maxCodesOption, 100000000, &maxCodes))
        return 2;

    // Every connection is an open file; running out of them would stop the server accepting.
    const qint64 fileLimit = TcpListener::raiseOpenFileLimit();
    const int maxConnections = TcpListener::capBelow(fileLimit, wantedConnections);
    if (maxConnections < wantedConnections)
        err << "velmora-devserver: at most " << maxConnections
            << " connections, below the limit of " << fileLimit << " open files" << Qt::endl;

    DevServer server;
    server.setConnectionLimits(maxConnections, idleSeconds * 1000);
    server.setMaxCodes(maxCodes);
    QObject::connect(&server, &DevServer::storageFailed, &app, [&err](const QString &message) {
        err << "velmora-devserver: storage failure: " << message << Qt::endl;
    });
    QString error;
    if (!server.openStore(parser.value(dbOption), &error)) {
        err << "velmora-devserver: cannot open " << parser.value(dbOption) << ": " << error
            << Qt::endl;
        return 1;
    }
    QObject::connect(&server, &DevServer::codeIssued, &app,
                     [&out](const QString &email, const QString &code) {
                         out << "verification code for " << email << ": " << code << Qt::endl;
                     });

    const quint16 listening = server.listen(QHostAddress::LocalHost, quint16(port));
    if (listening == 0) {
        err << "velmora-devserver: cannot listen on 127.0.0.1 port " << port << Qt::endl;
        return 1;
    }
    out << "velmora-devserver listening on http://127.0.0.1:" << listening << Qt::endl;
    return app.exec();
}
