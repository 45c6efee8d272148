#include "devserver.h"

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
    parser.addOption(portOption);
    parser.addOption(dbOption);
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err << "velmora-devserver: not a port number: " << parser.value(portOption) << Qt::endl;
        return 2;
    }

    DevServer server;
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
