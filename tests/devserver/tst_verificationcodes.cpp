// The code table on its own clock: its cap, its memory over many rounds, and its expiry and
// guess budget across 100,000 codes. What a request gets from it is tested through the protocol
// in tst_devserver.

#include "verificationcodes.h"

#include "devservertesting.h"
#include "residentmemory.h"
#include "testsupport.h"

#include <QList>
#include <QString>
#include <QTest>

using namespace DevServerTesting;

class tst_VerificationCodes : public QObject
{
    Q_OBJECT

private slots:
    void codeTableIsCapped();
    void codesAskedAgainLeaveNothingBehind();
    void expiryStaysExactWithManyCodes();
};

// The table holds at most its cap. A new address past it is refused rather than given the place
// of a code someone may be typing; a code that can no longer be used makes room.
void tst_VerificationCodes::codeTableIsCapped()
{
    using Issue = VerificationCodes::Issue;
    qint64 clock = 0;
    VerificationCodes codes([&clock]() { return clock; });
    const qsizetype cap = VerificationCodes::defaultMaxCodes;
    const QString owner = QStringLiteral("owner@example.com");
    QString ownerCode;
    QCOMPARE(codes.issue(owner, &ownerCode), Issue::Issued);
    QString code;
    for (qsizetype i = 1; i < cap; ++i) {
        clock = i / 1000;
        if (codes.issue(QStringLiteral("flood%1@example.com").arg(i), &code) != Issue::Issued)
            QFAIL(qPrintable(QString::number(i)));
    }
    QCOMPARE(codes.size(), cap);
    clock = VerificationCodes::lifetimeMs - 1; // every code is still live
    QCOMPARE(codes.issue(QStringLiteral("late@example.com"), &code), Issue::TableFull);
    QCOMPARE(codes.size(), cap);
    // An address held is served as before.
    QCOMPARE(codes.issue(owner, &code), Issue::Issued);
    QCOMPARE(code, ownerCode);
    QCOMPARE(codes.check(owner, ownerCode), VerificationCodes::Check::Ok);
    codes.reserve(owner);
    QCOMPARE(codes.issue(QStringLiteral("late@example.com"), &code), Issue::TableFull);
    // Used, the owner's code is the oldest that can go.
    codes.consume(owner);
    QCOMPARE(codes.issue(QStringLiteral("late@example.com"), &code), Issue::Issued);
    QCOMPARE(codes.issue(QStringLiteral("later@example.com"), &code), Issue::TableFull);
    clock = VerificationCodes::lifetimeMs; // the first of the flood expires
    QCOMPARE(codes.issue(QStringLiteral("later@example.com"), &code), Issue::Issued);
    QCOMPARE(codes.size(), cap);
    QCOMPARE(codes.check(QStringLiteral("flood1@example.com"), QStringLiteral("000000")),
             VerificationCodes::Check::NoCode);
}

// Addresses that ask for a new code each time the last one has expired, for two hours: each
// gets a new one, and the table takes no more of the heap after the first round than in it.
void tst_VerificationCodes::codesAskedAgainLeaveNothingBehind()
{
    constexpr int addresses = memoryFigures ? 50000 : 5000;
    constexpr int rounds = 24;
    constexpr qint64 spacing = VerificationCodes::lifetimeMs / addresses;
    qint64 clock = 0;
    VerificationCodes codes([&clock]() { return clock; });
    QList<QString> names;
    for (int i = 0; i < addresses; ++i)
        names << QStringLiteral("again%1@example.com").arg(i);
    QString code;
    size_t afterFirst = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < addresses; ++i) {
            clock = round * VerificationCodes::lifetimeMs + i * spacing;
            if (codes.issue(names.at(i), &code) != VerificationCodes::Issue::Issued)
                QFAIL(qPrintable(QStringLiteral("round %1, %2").arg(round).arg(names.at(i))));
        }
        if (round == 0)
            afterFirst = heapInUse();
    }
    QCOMPARE(codes.size(), qsizetype(addresses));
    // The last round's codes are the ones that work.
    QCOMPARE(codes.check(names.constLast(), code), VerificationCodes::Check::Ok);
    const double grownMiB = (double(heapInUse()) - double(afterFirst)) / (1024.0 * 1024.0);
    if (memoryFigures)
        QVERIFY2(grownMiB < 2, qPrintable(QString::number(grownMiB)));
}

// 100,000 codes issued over more than the retention, some with a wrong guess near the end of
// their life: each is answered as its age says, and the table holds the last hour's and no more.
// A guess outlives the code it went to: it counts against the mailbox for its whole hour.
void tst_VerificationCodes::expiryStaysExactWithManyCodes()
{
    constexpr int count = 100000;
    constexpr qint64 step = 50; // 100,000 codes over 83 minutes
    constexpr int guessed = 997; // every so many addresses guess wrong once
    constexpr qint64 guessAfter = VerificationCodes::lifetimeMs - 60 * 1000;
    qint64 clock = 0;
    VerificationCodes codes([&clock]() { return clock; });
    QList<QString> issued(count);
    QList<qint64> wrongAt(count, -1);
    const auto address = [](int i) { return QStringLiteral("held%1@example.com").arg(i); };
    int nextGuess = 0; // the next address to guess at, in issue order
    for (int i = 0; i < count; ++i) {
        clock = i * step;
        for (; nextGuess < i && nextGuess * step + guessAfter <= clock; nextGuess += guessed) {
            const QString wrong = sixDigits(issued.at(nextGuess).toInt() + 1);
            QCOMPARE(codes.check(address(nextGuess), wrong), VerificationCodes::Check::Wrong);
            wrongAt[nextGuess] = clock;
        }
        QCOMPARE(codes.issue(address(i), &issued[i]), VerificationCodes::Issue::Issued);
    }
    const qint64 end = clock + 1;
    clock = end;

    const auto ageOf = [end](int i) { return end - i * step; };
    qsizetype kept = 0;
    for (int i = 0; i < count; ++i)
        kept += ageOf(i) < VerificationCodes::retentionMs ? 1 : 0;
    QCOMPARE(codes.size(), kept);
    QVERIFY(kept < count);

    for (int i = 0; i < count; ++i) {
        VerificationCodes::Check expected = VerificationCodes::Check::Ok;
        if (ageOf(i) >= VerificationCodes::retentionMs)
            expected = VerificationCodes::Check::NoCode;
        else if (ageOf(i) >= VerificationCodes::lifetimeMs)
            expected = VerificationCodes::Check::Expired;
        const VerificationCodes::Check answer = codes.check(address(i), issued.at(i));
        QVERIFY2(answer == expected,
                 qPrintable(QStringLiteral("code %1, %2 ms old").arg(i).arg(ageOf(i))));
    }

    // An address whose code is forgotten and whose guess has minutes left to count: it gets
    // the rest of its budget, over new codes, and no more.
    int forgotten = -1;
    for (int i = 0; i < count && forgotten < 0; i += guessed) {
        if (ageOf(i) >= VerificationCodes::retentionMs && wrongAt.at(i) >= 0
            && end - wrongAt.at(i) < VerificationCodes::budgetWindowMs - 100 * 1000)
            forgotten = i;
    }
    QVERIFY(forgotten >= 0);
    int wrong = 0;
    for (int round = 0; round < 3; ++round) {
        clock += VerificationCodes::reissueIntervalMs;
        QString code;
        if (codes.issue(address(forgotten), &code) != VerificationCodes::Issue::Issued)
            break;
        while (codes.check(address(forgotten), sixDigits(code.toInt() + 1 + wrong))
               == VerificationCodes::Check::Wrong)
            ++wrong;
    }
    QCOMPARE(wrong, VerificationCodes::wrongGuessBudget - 1);
}

VELMORA_TEST_MAIN(tst_VerificationCodes)
#include "tst_verificationcodes.moc"
