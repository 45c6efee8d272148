// The test support's exit code, which CTest reads to tell a skip from a pass and a failure: a
// real test program (testsupport_child) run with chosen rows.

#include "testsupport.h"

#include <QObject>
#include <QTest>

class tst_TestSupport : public QObject
{
    Q_OBJECT

private slots:
    void exitCodeForCTest_data();
    void exitCodeForCTest();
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

VELMORA_TEST_GUILESS_MAIN(tst_TestSupport)

#include "tst_testsupport.moc"
