#include "global.h"

#include "testsupport.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The service's address is chosen when the program is built (VELMORA_SERVER_URL): configure
// checks it with cmake/serverurl.cmake, and the build carries it as server_base_url.

namespace {

constexpr int cmakeMs = 240000; // a configure and a compile on a busy machine; not a speed target

struct Run
{
    int exitCode = -1;
    QByteArray output; // both streams
};

Run cmake(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VELMORA_CMAKE), arguments);
    Run run;
    if (!process.waitForFinished(cmakeMs)) {
        run.output = "cmake did not finish: " + process.errorString().toUtf8();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAll();
    return run;
}

QString sourceFile(const char *path)
{
    return QStringLiteral(VELMORA_SOURCE_DIR "/") + QLatin1String(path);
}

// CMake wraps its messages; what it says, as one line.
QByteArray unwrapped(const QByteArray &output)
{
    return output.simplified();
}

} // namespace

class tst_ServerUrl final : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void thisBuildCarriesItsAddress();
    void configureBuildsTheAddressIn();
    void configureRefusesPlainHttpElsewhere();
};

void tst_ServerUrl::check_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("reason"); // empty: the address will do; else part of the message

    QTest::newRow("the default") << "http://127.0.0.1:8082"
                                 << "";
    QTest::newRow("https, a name and a port") << "https://chat.example.com:8443"
                                              << "";
    QTest::newRow("https, a name") << "https://chat.example.com"
                                   << "";
    QTest::newRow("https, IPv6") << "https://[2001:db8::1]:443"
                                 << "";
    QTest::newRow("https, IPv4") << "https://192.0.2.7"
                                 << "";
    QTest::newRow("http, 127.1.2.3") << "http://127.1.2.3"
                                     << "";
    QTest::newRow("http, localhost") << "http://localhost:8082"
                                     << "";
    QTest::newRow("http, [::1]") << "http://[::1]:8082"
                                 << "";
    QTest::newRow("http, ::1 written out") << "http://[0:0:0:0:0:0:0:1]"
                                           << "";

    QTest::newRow("empty") << ""
                           << "is empty";
    QTest::newRow("no scheme") << "chat.example.com"
                               << "is not an address";
    QTest::newRow("ftp") << "ftp://chat.example.com"
                         << "has the scheme \"ftp\"";
    QTest::newRow("no host") << "https://"
                             << "has no host";
    QTest::newRow("a port, no host") << "https://:8443"
                                     << "has no host";
    QTest::newRow("a path") << "https://chat.example.com/api"
                            << "has a path (\"/api\")";
    QTest::newRow("\"/\" at the end") << "https://chat.example.com/"
                                      << "ends in \"/\"";
    QTest::newRow("a query") << "https://chat.example.com?v=1"
                             << "has a query";
    QTest::newRow("a fragment") << "https://chat.example.com#top"
                                << "has a fragment";
    QTest::newRow("a user") << "https://ann@chat.example.com"
                            << "user name or password";
    QTest::newRow("a user and password") << "https://ann:secret@chat.example.com"
                                         << "user name or password";
    QTest::newRow("port 0") << "https://chat.example.com:0"
                            << "has the port \"0\"";
    QTest::newRow("port 65536") << "https://chat.example.com:65536"
                                << "has the port \"65536\"";
    QTest::newRow("port abc") << "https://chat.example.com:abc"
                              << "has the port \"abc\"";
    QTest::newRow("port missing") << "https://chat.example.com:"
                                  << "has the port \"\"";
    QTest::newRow("IPv6 without brackets") << "https://2001:db8::1"
                                           << "without brackets";
    QTest::newRow("not IPv6") << "https://[2001:db8::1::2]"
                              << "not an IPv6 address";
    QTest::newRow("not IPv4") << "https://192.0.2"
                              << "not an IPv4 address";
    QTest::newRow("not a name") << "https://chat_room.example.com"
                                << "not a host name";
    QTest::newRow("http, a public name") << "http://chat.example.com"
                                         << "the password travels in the request body";
    QTest::newRow("http, 10.0.0.1") << "http://10.0.0.1:8082"
                                    << "the password travels in the request body";
    QTest::newRow("http, another IPv6 address") << "http://[2001:db8::1]"
                                                << "the password travels in the request body";
}

void tst_ServerUrl::check()
{
    QFETCH(QString, url);
    QFETCH(QString, reason);

    const Run run = cmake({ QStringLiteral("-DVELMORA_SERVER_URL=") + url, QStringLiteral("-P"),
                            sourceFile("cmake/serverurl.cmake") });
    if (reason.isEmpty()) {
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QCOMPARE(run.output, QByteArray());
        return;
    }
    QVERIFY2(run.exitCode != 0, run.output.constData());
    const QByteArray said = unwrapped(run.output);
    QVERIFY2(said.contains("VELMORA_SERVER_URL \"" + url.toUtf8() + "\" "), said.constData());
    QVERIFY2(said.contains(reason.toUtf8()), said.constData());
}

void tst_ServerUrl::thisBuildCarriesItsAddress()
{
    QCOMPARE(server_base_url, QStringLiteral(VELMORA_CONFIGURED_SERVER_URL));
}

// A tree configured for another address: the object that defines server_base_url holds it.
void tst_ServerUrl::configureBuildsTheAddressIn()
{
    const QString url = QStringLiteral("https://chat.example.com:8443");
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const Run configure =
            cmake({ QStringLiteral("-S"), QStringLiteral(VELMORA_SOURCE_DIR), QStringLiteral("-B"),
                    tree.path(), QStringLiteral("-G"), QStringLiteral("Ninja"),
                    QStringLiteral("-DVELMORA_SERVER_URL=") + url,
                    QStringLiteral("-DVELMORA_BUILD_TESTS=OFF"),
                    QStringLiteral("-DVELMORA_BUILD_DEVSERVER=OFF"),
                    QStringLiteral("-DVELMORA_BUILD_TOOLS=OFF") });
    QVERIFY2(configure.exitCode == 0, configure.output.constData());
    const QString object = QStringLiteral("src/CMakeFiles/velmora_lib.dir/global.cpp.o");
    const Run build =
            cmake({ QStringLiteral("--build"), tree.path(), QStringLiteral("--target"), object });
    QVERIFY2(build.exitCode == 0, build.output.constData());

    QFile file(QDir(tree.path()).filePath(object));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray bytes = file.readAll();
    // QStringLiteral keeps its text as UTF-16.
    const auto utf16 = [](const QString &text) {
        return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    };
    QVERIFY(bytes.contains(utf16(url)));
    QVERIFY(!bytes.contains(utf16(QStringLiteral("http://127.0.0.1:8082"))));
}

// The check runs when the project is configured, not only when it is asked.
void tst_ServerUrl::configureRefusesPlainHttpElsewhere()
{
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const Run configure =
            cmake({ QStringLiteral("-S"), QStringLiteral(VELMORA_SOURCE_DIR), QStringLiteral("-B"),
                    tree.path(), QStringLiteral("-G"), QStringLiteral("Ninja"),
                    QStringLiteral("-DVELMORA_SERVER_URL=http://chat.example.com") });
    QVERIFY2(configure.exitCode != 0, configure.output.constData());
    QVERIFY2(unwrapped(configure.output).contains("the password travels in the request body"),
             configure.output.constData());
    // It stops before Qt is even looked for.
    QVERIFY2(!QFile::exists(QDir(tree.path()).filePath(QStringLiteral("build.ninja"))),
             configure.output.constData());
}

VELMORA_TEST_GUILESS_MAIN(tst_ServerUrl)

#include "tst_serverurl.moc"
