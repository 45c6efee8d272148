// A test program for tst_testsupport: each row of rows() passes, skips or fails as its tag says,
// so that the exit code CTest reads can be checked for every mix of them.

#include "testsupport.h"

#include <QObject>
#include <QTest>

class TestSupportChild : public QObject
{
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
};

void TestSupportChild::rows_data()
{
    QTest::addColumn<QString>("outcome");
    for (const char *outcome : { "passes", "skips", "fails", "fails again" })
        QTest::newRow(outcome) << QString::fromLatin1(outcome);
}

void TestSupportChild::rows()
{
    QFETCH(QString, outcome);
    if (outcome == u"skips")
        QSKIP("skipped on purpose");
    if (outcome.startsWith(u"fails"))
        QFAIL("failed on purpose");
}

VELMORA_TEST_GUILESS_MAIN(TestSupportChild)

#include "testsupport_child.moc"
