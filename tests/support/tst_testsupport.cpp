// The test support's exit code, which CTest reads to tell a skip from a pass and a failure: a
// real test program (testsupport_child) run with chosen rows. And the network namespace of a
// test's own, seen from a command run in it through privatenetwork: with the real unshare, and
// with stand-ins for one that refuses and one that makes no namespace.

#include "testsupport.h"

#include <QFile>
#include <QObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

class tst_TestSupport : public QObject
{
    Q_OBJECT

private slots:
    void exitCodeForCTest_data();
    void exitCodeForCTest();
#ifdef PRIVATENETWORK
    void privateNetworkIsTheTestsOwn();
    void privateNetworkWithoutANamespace_data();
    void privateNetworkWithoutANamespace();
#endif
};

void tst_TestSupport::exitCodeForCTest_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("all pass") << QStringList { "rows:passes" } << 0;
    QTest::newRow("a skip beside a pass")
            << QStringList { "rows:passes", "rows:skips" } << skippedExitCode;
    // The case a skip found in the output hid: CTest saw a skipped program and a passing run.
    QTest::newRow("a skip beside a failure") << QStringList { "rows:skips", "rows:fails" } << 1;
    QTest::newRow("failures counted, a skip beside them")
            << QStringList { "rows:fails", "rows:skips", "rows:fails again" } << 2;
}

void tst_TestSupport::exitCodeForCTest()
{
    QFETCH(QStringList, rows);
    QFETCH(int, exitCode);
    const ChildRun run = runChild(QStringLiteral(TESTSUPPORT_CHILD), rows);
    QVERIFY2(run.finished, run.shown.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QStringLiteral("exit code %1, expected %2\n%3")
                                .arg(run.exitCode)
                                .arg(exitCode)
                                .arg(QString::fromUtf8(run.shown))));
}

#ifdef PRIVATENETWORK
// Inside, a listener of this process on loopback is out of reach, its port is free, loopback is
// up and alone, and the X servers' socket folder is empty and the test's own.
void tst_TestSupport::privateNetworkIsTheTestsOwn()
{
    QTcpServer outside;
    QVERIFY2(outside.listen(QHostAddress::LocalHost), qPrintable(outside.errorString()));
    const char *script = R"(
import os, socket, sys
missing = os.environ.get("VELMORA_NO_PRIVATE_NETWORK")
if missing:
    print(missing)
    sys.exit(3)
port = int(sys.argv[1])
try:
    socket.create_connection(("127.0.0.1", port), 10).close()
    print("reached the listener outside")
except ConnectionRefusedError:
    print("refused")
own = socket.socket()
own.bind(("127.0.0.1", port))
own.listen()
socket.create_connection(("127.0.0.1", port), 10).close()
print("reached its own listener")
print("interfaces:", " ".join(name for _, name in socket.if_nameindex()))
print("display folder of its own:", os.path.ismount("/tmp/.X11-unix"), os.listdir("/tmp/.X11-unix"))
)";
    const ChildRun run =
            runChild(QStringLiteral(PRIVATENETWORK),
                     { QStringLiteral("python3"), QStringLiteral("-c"), QString::fromLatin1(script),
                       QString::number(outside.serverPort()) });
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit, run.shown.constData());
    if (run.exitCode == 3)
        QSKIP(("no network namespace can be made here: " + run.out.trimmed()).constData());
    QVERIFY2(run.exitCode == 0, run.shown.constData());
    QCOMPARE(run.out,
             QByteArray("refused\nreached its own listener\ninterfaces: lo\n"
                        "display folder of its own: True []\n"));
}

void tst_TestSupport::privateNetworkWithoutANamespace_data()
{
    QTest::addColumn<QByteArray>("unshare");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said");
    const QByteArray refusal = "unshare: unshare failed: Operation not permitted";
    // The command runs, knowing why it is not in a namespace of its own.
    QTest::newRow("unshare refuses") << "echo '" + refusal + "' >&2; exit 1" << 0
                                     << "'unshare --net --mount': " + refusal
                    + "; 'unshare --user --map-current-user --keep-caps --net --mount': " + refusal
                    + '\n';
    // Nothing runs, and nothing of the machine's is changed.
    QTest::newRow("unshare makes no namespace")
            << QByteArray(R"(while [ "${1#-}" != "$1" ]; do shift; done; exec "$@")") << 1
            << QByteArray("unshare made no network and mount namespaces of the test's own");
}

void tst_TestSupport::privateNetworkWithoutANamespace()
{
    QFETCH(QByteArray, unshare);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    QFile fake(bin.filePath(QStringLiteral("unshare")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\n" + unshare + '\n');
    fake.close();
    QVERIFY(fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin.path() + u':' + env.value(QStringLiteral("PATH")));
    const ChildRun run = runChild(QStringLiteral(PRIVATENETWORK),
                                  { QStringLiteral("sh"), QStringLiteral("-c"),
                                    QStringLiteral(R"(echo "$VELMORA_NO_PRIVATE_NETWORK")") },
                                  env);
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit, run.shown.constData());
    QVERIFY2(run.exitCode == exitCode, run.shown.constData());
    QVERIFY2((exitCode == 0 ? run.out : run.err).contains(said), run.shown.constData());
}
#endif

VELMORA_TEST_GUILESS_MAIN(tst_TestSupport)

#include "tst_testsupport.moc"
