/*
 * Runs the development server as a console program: it reads the options, checks them, sets up one
 * DevServer and hands control to Qt's event loop. Each step ends the program if it fails, so
 * nothing listens until the numbers, the TLS files and the account file have been accepted. The
 * server reports back through two signals: issued codes are printed on stdout, storage failures on
 * stderr. Its settings, account file and signal handlers are all in place before listen(), so the
 * first connection already finds them.
 */
#include "devserver.h"
#include "tcplistener.h"
#include "tlstransport.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

// Gives 2 when an option's value is refused below, 1 when the TLS files, the account file or the
// port cannot be used, and otherwise the event loop's own exit code.
int main(int argc, char *argv[])
{
    // Qt's own event loop finds a socket's notifier in a hash, where the GLib one searches a
    // list of them all, for every write: that cost grows with the connections.
    qputenv("QT_NO_GLIB", "1");
    // Constructing the application creates the event dispatcher, so the variable above has no
    // effect if it is set after this.
    QCoreApplication app(argc, argv);
    // Also names the folder of the default account file.
    QCoreApplication::setApplicationName(QStringLiteral("velmora-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Local development server for the Velmora client: hands out "
                           "verification codes on the console and registers accounts."));
    parser.addHelpOption();
    const QString defaultPort = QString::number(DevServer::defaultPort);
    const QCommandLineOption portOption(
            QStringLiteral("port"),
            QStringLiteral("Port on 127.0.0.1 to listen on, 0 for any free one (default: %1).")
                    .arg(defaultPort),
            QStringLiteral("N"), defaultPort);
    // Asked for after the application name is set, since the path depends on it.
    const QString defaultDb = DevServer::defaultDatabasePath();
    const QCommandLineOption dbOption(
            QStringLiteral("db"),
            QStringLiteral("SQLite file of the accounts (default: %1).").arg(defaultDb),
            QStringLiteral("PATH"), defaultDb);
    // Has no default value, unlike the other numeric options: leaving it out has to stay
    // distinguishable, because the cap then follows from the open-file limit.
    const QCommandLineOption maxConnectionsOption(
            QStringLiteral("max-connections"),
            QStringLiteral("Connections served at once (default: as many as the open-file limit "
                           "allows, up to %1).")
                    .arg(TcpListener::mostConnections),
            QStringLiteral("N"));
    // The listener's defaults are in milliseconds and the options in whole seconds: 30000 would be
    // shown, and parsed back, as 30. A part of a second would be dropped.
    const auto seconds = [](const char *name, const QString &meaning, int defaultMs) {
        const QString byDefault = QString::number(defaultMs / 1000);
        return QCommandLineOption(QString::fromLatin1(name),
                                  QStringLiteral("%1 (default: %2).").arg(meaning, byDefault),
                                  QStringLiteral("S"), byDefault);
    };
    const QCommandLineOption idleOption =
            seconds("idle-timeout",
                    QStringLiteral("Seconds after which a connection is closed between requests"),
                    TcpListener::defaultIdleTimeoutMs);
    const QCommandLineOption requestTimeoutOption =
            seconds("request-timeout",
                    QStringLiteral("Seconds a request's head may take from its first byte, and "
                                   "again its body from the head's end"),
                    TcpListener::defaultRequestTimeoutMs);
    const QCommandLineOption maxCodesOption(
            QStringLiteral("max-codes"),
            QStringLiteral("Addresses with a verification code held at once (default: %1).")
                    .arg(VerificationCodes::defaultMaxCodes),
            QStringLiteral("N"), QString::number(VerificationCodes::defaultMaxCodes));
    const QCommandLineOption tlsCertificateOption(
            QStringLiteral("tls-cert"),
            QStringLiteral("PEM file of the certificate (and any intermediate ones after it): "
                           "with --tls-key, the server speaks HTTPS only."),
            QStringLiteral("FILE"));
    const QCommandLineOption tlsKeyOption(
            QStringLiteral("tls-key"),
            QStringLiteral("PEM file of the certificate's private key, unencrypted and the "
                           "owner's alone."),
            QStringLiteral("FILE"));
    parser.addOption(portOption);
    parser.addOption(dbOption);
    parser.addOption(maxConnectionsOption);
    parser.addOption(idleOption);
    parser.addOption(requestTimeoutOption);
    parser.addOption(maxCodesOption);
    parser.addOption(tlsCertificateOption);
    parser.addOption(tlsKeyOption);
    // Handles --help and unknown options itself by ending the process, so the code below sees only
    // options that parsed.
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    bool portOk = false;
    // Text that is no number also gives 0, which is a valid choice here (any free port), so only
    // portOk tells them apart. Read as uint so that 65536 is refused rather than wrapping to 0.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err << "velmora-devserver: not a port number: " << parser.value(portOption) << Qt::endl;
        return 2;
    }

    // Reads an option as a whole number from 1 to most, or prints why not and gives false. The
    // value is written either way, so it counts only after true.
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
    int requestSeconds = 0;
    int maxCodes = 0;
    // Stops at the first bad option, so one message is printed at a time. The connection count is
    // checked only when given: its empty text would be refused otherwise.
    if ((parser.isSet(maxConnectionsOption)
         && !positive(maxConnectionsOption, TcpListener::mostConnections, &wantedConnections))
        || !positive(idleOption, 3600, &idleSeconds)
        || !positive(requestTimeoutOption, 3600, &requestSeconds)
        || !positive(maxCodesOption, 100000000, &maxCodes))
        return 2;
    // True when exactly one of the two is given.
    if (parser.isSet(tlsCertificateOption) != parser.isSet(tlsKeyOption)) {
        err << "velmora-devserver: --tls-cert and --tls-key go together: both for HTTPS, neither "
               "for HTTP"
            << Qt::endl;
        return 2;
    }

    // Every connection is an open file; running out of them would stop the server accepting.
    const qint64 fileLimit = TcpListener::raiseOpenFileLimit();
    // A wanted count of 0 stands for no wish. A wish above what the file limit allows is lowered
    // with a warning, and the start goes on.
    const int maxConnections = TcpListener::capBelow(fileLimit, wantedConnections);
    if (wantedConnections > 0 && maxConnections < wantedConnections)
        err << "velmora-devserver: at most " << maxConnections
            << " connections, below the limit of " << fileLimit << " open files" << Qt::endl;

    // Before the account file, which a start that fails here leaves as it was.
    std::shared_ptr<const TlsContext> tls;
    // Without the options tls stays null, which setTls() takes as plain HTTP. The pair was checked
    // above, so testing one is enough.
    if (parser.isSet(tlsCertificateOption)) {
        QString error;
        tls = TlsContext::fromFiles(parser.value(tlsCertificateOption), parser.value(tlsKeyOption),
                                    &error);
        if (!tls) {
            err << "velmora-devserver: " << error << Qt::endl;
            return 1;
        }
    }

    // Declared after app and both streams, so it is destroyed before them: its signal handlers
    // hold the streams by reference.
    DevServer server;
    server.setTls(tls);
    // The options stop at 3600 seconds, so the product is at most 3600000 and fits an int.
    server.setConnectionLimits(maxConnections, idleSeconds * 1000);
    server.setRequestTimeout(requestSeconds * 1000);
    server.setMaxCodes(maxCodes);
    // Connected before the store is opened, so that a failure signalled during opening is printed
    // too.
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
                         // Qt::endl also flushes, so a code shows at once even when stdout is a
                         // pipe or a file.
                         out << "verification code for " << email << ": " << code << Qt::endl;
                     });

    // Bound to the IPv4 loopback address, so other machines cannot connect. The port was checked
    // against 65535, so the cast loses nothing.
    const quint16 listening = server.listen(QHostAddress::LocalHost, quint16(port));
    if (listening == 0) {
        err << "velmora-devserver: cannot listen on 127.0.0.1 port " << port << Qt::endl;
        return 1;
    }
    // Prints the port really in use, which for --port 0 is the only way to learn it.
    out << "velmora-devserver listening on " << (tls ? "https" : "http")
        << "://127.0.0.1:" << listening << Qt::endl;
    return app.exec();
}
