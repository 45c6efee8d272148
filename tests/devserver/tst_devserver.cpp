// The development server's protocol in process: handle() on each request, through the code
// table and its expiry to the account file. The code table and the account store are tested on
// their own in tst_verificationcodes and tst_accountstore.

#include "devserver.h"

#include "accountstore.h"
#include "devservertesting.h"
#include "replycodes.h"
#include "residentmemory.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>

#include <algorithm>
#include <variant>
#include <vector>

using namespace DevServerTesting;

namespace {

DevServer::Key givenKey()
{
    return { AccountStore::newSalt(), QByteArray(AccountStore::keyBytes, 'k') };
}

} // namespace

class tst_DevServer : public DevServerFixture
{
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void addresses_data();
    void addresses();
    void codesAreSixDigits();
    void newerCodeReplacesOlder();
    void codeWorksOnce();
    void refusedRegistrationKeepsTheCode();
    void codeExpires_data();
    void codeExpires();
    void wrongGuesses_data();
    void wrongGuesses();
    void accountsSurviveRestart();
    void storedRowHoldsNoPlainPassword();
    void codeRequestsAreSpaced_data();
    void codeRequestsAreSpaced();
    void liveCodeIsSentAgain();
    void guessBudgetSpansCodes();
    void taggedAddressesShareTheBudget();
    void emptyNameBeforeATagLocksOutNoOne();
    void totalBudgetHoldsAcrossAddresses();
    void codeIsHeldWhileItsKeyIsMade();
    void hashingQueueIsBounded();
    void codeFloodKeepsMemoryBounded();
    void garbageNeverBreaksTheStore();
    void codeTableHoldsOnlyTheLastHour();
    void accountFileFromBeforeStillVerifies();
};

void tst_DevServer::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // as stored; empty when refused
    QTest::newRow("plain") << "bob@example.com"
                           << "bob@example.com";
    QTest::newRow("trimmed and lower-cased") << " \tBob.Smith@Example.COM\n"
                                             << "bob.smith@example.com";
    QTest::newRow("every character the name may have") << "a_b.c%d+e-f9@example.com"
                                                       << "a_b.c%d+e-f9@example.com";
    QTest::newRow("tagged") << "bob+news@example.com"
                            << "bob+news@example.com";
    QTest::newRow("sub-domains, digits and hyphens") << "bob@mail-1.eu-west.example2.co.uk"
                                                     << "bob@mail-1.eu-west.example2.co.uk";
    QTest::newRow("one-letter labels") << "b@c.de"
                                       << "b@c.de";
    QTest::newRow("name of a dot before a tag") << ".+x@example.com"
                                                << ".+x@example.com";

    QTest::newRow("empty name before a tag") << "+tag@example.com" << QString();
    QTest::newRow("only a plus before the @") << "+@example.com" << QString();
    QTest::newRow("empty name") << "@example.com" << QString();
    QTest::newRow("two dots in the domain") << "victim@example..com" << QString();
    QTest::newRow("underscore in the domain") << "bob@exa_mple.com" << QString();
    QTest::newRow("domain starts with a dot") << "bob@.example.com" << QString();
    QTest::newRow("domain ends with a dot") << "bob@example.com." << QString();
    QTest::newRow("percent in the domain") << "bob@exa%mple.com" << QString();
    QTest::newRow("plus in the domain") << "bob@exa+mple.com" << QString();
    QTest::newRow("non-ASCII domain") << "bob@exämple.com" << QString();
    QTest::newRow("no top-level domain") << "bob@example" << QString();
    QTest::newRow("one-letter top-level domain") << "bob@example.c" << QString();
    QTest::newRow("digit in the top-level domain") << "bob@example.c0m" << QString();
    QTest::newRow("two @") << "bob@@example.com" << QString();
    QTest::newRow("two addresses") << "a@b.com c@d.com" << QString();
    QTest::newRow("space inside") << "bob@exa mple.com" << QString();
    QTest::newRow("empty") << "" << QString();
}

// The one rule for addresses: both requests take an address through it.
void tst_DevServer::addresses()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QCOMPARE(DevServer::normalizedEmail(text), address);
}

void tst_DevServer::codesAreSixDigits()
{
    // Leading zeros must survive: about one code in ten starts with 0.
    static const QRegularExpression sixDigits(QStringLiteral("^\\d{6}$"));
    QSet<QString> seen;
    int leadingZero = 0;
    for (int i = 0; i < 2000; ++i) {
        // A live code is sent again; only an expired one is replaced.
        now += VerificationCodes::lifetimeMs;
        const QString code = requestCode(QStringLiteral("a@b.com"));
        QVERIFY2(sixDigits.match(code).hasMatch(), qPrintable(code));
        seen.insert(code);
        if (code.startsWith('0'))
            ++leadingZero;
    }
    QVERIFY(leadingZero > 0);
    QVERIFY(seen.size() > 1900);
}

void tst_DevServer::newerCodeReplacesOlder()
{
    const QString first = requestCode(QStringLiteral("bob@example.com"));
    QVERIFY(!first.isEmpty());
    // Two equal codes in a row happen one time in a million; twenty would mean a broken generator.
    QString second;
    for (int tries = 0; tries < 20 && (second.isEmpty() || second == first); ++tries) {
        now += VerificationCodes::lifetimeMs;
        second = requestCode(QStringLiteral("bob@example.com"));
    }
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", first)), int(ReplyCode::WrongCode));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", second)), int(ReplyCode::Ok));
}

void tst_DevServer::codeWorksOnce()
{
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), int(ReplyCode::Ok));
    // A new user name, so that only the spent code stands in the way.
    QCOMPARE(tryRegister(registration("bob2", "bob@example.com", code)), int(ReplyCode::CodeUsed));
}

void tst_DevServer::refusedRegistrationKeepsTheCode()
{
    const QString aliceCode = requestCode(QStringLiteral("alice@example.com"));
    QCOMPARE(tryRegister(registration("alice", "alice@example.com", aliceCode)),
             int(ReplyCode::Ok));
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QCOMPARE(tryRegister(registration("alice", "bob@example.com", code)),
             int(ReplyCode::UserTaken));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", "pw", "pw2", code)),
             int(ReplyCode::PasswordMismatch));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), int(ReplyCode::Ok));
}

void tst_DevServer::codeExpires_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<int>("error");
    QTest::newRow("just in time") << VerificationCodes::lifetimeMs - 1 << int(ReplyCode::Ok);
    QTest::newRow("five minutes") << VerificationCodes::lifetimeMs << int(ReplyCode::CodeExpired);
    QTest::newRow("an hour less a moment")
            << VerificationCodes::retentionMs - 1 << int(ReplyCode::CodeExpired);
    QTest::newRow("an hour") << VerificationCodes::retentionMs << int(ReplyCode::NoCode);
}

void tst_DevServer::codeExpires()
{
    QFETCH(qint64, after);
    QFETCH(int, error);
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    now += after;
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), error);
    // A fresh code works whatever became of the old one.
    if (error != 0) {
        const QString fresh = requestCode(QStringLiteral("bob@example.com"));
        QCOMPARE(tryRegister(registration("bob", "bob@example.com", fresh)), int(ReplyCode::Ok));
    }
}

void tst_DevServer::wrongGuesses_data()
{
    QTest::addColumn<int>("guesses");
    QTest::addColumn<int>("error"); // for the right code afterwards
    QTest::newRow("one wrong guess") << 1 << int(ReplyCode::Ok);
    QTest::newRow("one guess short of the limit")
            << VerificationCodes::maxWrongGuesses - 1 << int(ReplyCode::Ok);
    QTest::newRow("at the limit") << VerificationCodes::maxWrongGuesses << int(ReplyCode::NoCode);
}

void tst_DevServer::wrongGuesses()
{
    QFETCH(int, guesses);
    QFETCH(int, error);
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    for (int i = 0; i < guesses; ++i) {
        const QString wrong =
                QStringLiteral("%1").arg((code.toInt() + 1 + i) % 1000000, 6, 10, QLatin1Char('0'));
        QCOMPARE(tryRegister(registration("bob", "bob@example.com", wrong)),
                 int(ReplyCode::WrongCode));
    }
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), error);
}

void tst_DevServer::accountsSurviveRestart()
{
    const QString code = requestCode(QStringLiteral("alice@example.com"));
    QCOMPARE(tryRegister(registration("alice", "alice@example.com", code)), int(ReplyCode::Ok));

    server.reset();
    startServer();
    if (QTest::currentTestFailed())
        return;
    const QString bobCode = requestCode(QStringLiteral("bob@example.com"));
    QCOMPARE(tryRegister(registration("alice", "bob@example.com", bobCode)),
             int(ReplyCode::UserTaken));
    const QString aliceCode = requestCode(QStringLiteral("alice@example.com"));
    QCOMPARE(tryRegister(registration("alice2", "alice@example.com", aliceCode)),
             int(ReplyCode::EmailTaken));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", bobCode)), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column("SELECT user FROM accounts ORDER BY user"),
             QStringList({ "alice", "bob" }));
}

void tst_DevServer::storedRowHoldsNoPlainPassword()
{
    const QString password = QStringLiteral("Tr0ub4dor&3-ünïcödé");
    for (const char *user : { "alice", "bob" }) {
        const QString email = QString::fromLatin1(user) + "@example.com";
        const QString code = requestCode(email);
        QCOMPARE(tryRegister(registration(user, email, password, password, code)),
                 int(ReplyCode::Ok));
    }
    server.reset(); // closes the file

    const QByteArray utf8 = password.toUtf8();
    const QList<QByteArray> forms = {
        utf8,
        QByteArray(reinterpret_cast<const char *>(password.utf16()), password.size() * 2),
        utf8.toHex(),
        utf8.toHex().toUpper(),
        utf8.toBase64(),
        utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
    };
    const auto containsPassword = [&forms](const QByteArray &bytes) {
        for (const QByteArray &f : forms) {
            if (bytes.contains(f))
                return true;
        }
        return false;
    };

    {
        DirectDb direct(dbPath());
        QVERIFY2(direct.isOpen(), qPrintable(direct.error));
        const QStringList tables =
                direct.column("SELECT name FROM sqlite_master WHERE type = 'table'");
        QVERIFY(tables.contains("accounts"));
        int values = 0;
        for (const QString &table : tables) {
            QSqlQuery q(direct.db);
            QVERIFY(q.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table)));
            while (q.next()) {
                for (int i = 0; i < q.record().count(); ++i) {
                    ++values;
                    QVERIFY2(!containsPassword(q.value(i).toByteArray()),
                             qPrintable(table + '.' + q.record().fieldName(i)));
                    QVERIFY(!containsPassword(q.value(i).toString().toUtf8()));
                }
            }
        }
        QVERIFY(values > 0);

        // What is stored is the documented derivation, salted per account.
        QSqlQuery q(direct.db);
        QVERIFY(q.exec("SELECT salt, hash, iterations FROM accounts ORDER BY user"));
        QList<QByteArray> salts, hashes;
        while (q.next()) {
            const QByteArray salt = q.value(0).toByteArray();
            const QByteArray hash = q.value(1).toByteArray();
            QCOMPARE(salt.size(), 16);
            QCOMPARE(hash.size(), 32);
            QCOMPARE(q.value(2).toInt(), 100000);
            QCOMPARE(QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, utf8, salt,
                                                        100000, 32),
                     hash);
            salts << salt;
            hashes << hash;
        }
        QCOMPARE(salts.size(), 2);
        QVERIFY(salts.at(0) != salts.at(1));
        QVERIFY(hashes.at(0) != hashes.at(1));
    }

    // Nor anywhere in the files on disk, free pages and journals included.
    const QStringList files = QDir(dir->path()).entryList(QDir::Files);
    QVERIFY(files.contains("accounts.sqlite"));
    for (const QString &name : files) {
        QFile f(dir->filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(!containsPassword(f.readAll()), qPrintable(name));
    }
}

void tst_DevServer::codeRequestsAreSpaced_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<int>("error");
    QTest::newRow("at once") << qint64(0) << int(ReplyCode::CodeTooSoon);
    QTest::newRow("a moment early")
            << VerificationCodes::reissueIntervalMs - 1 << int(ReplyCode::CodeTooSoon);
    QTest::newRow("on time") << VerificationCodes::reissueIntervalMs << int(ReplyCode::Ok);
}

void tst_DevServer::codeRequestsAreSpaced()
{
    QFETCH(qint64, after);
    QFETCH(int, error);
    const QString bob = QStringLiteral("bob@example.com");
    const QString first = requestCode(bob);
    QVERIFY(!first.isEmpty());
    now += after;
    lastCode.clear();
    const DevServer::Reply r = post(QStringLiteral("/get_varifycode"), { { "email", bob } });
    QCOMPARE(r.status, 200);
    QCOMPARE(errorOf(r), error);
    if (error == 0)
        return;
    QVERIFY(!r.body.value("message").toString().isEmpty());
    QVERIFY(lastCode.isEmpty());
    // Other addresses are not held up, and the first code still works.
    QVERIFY(!requestCode(QStringLiteral("carol@example.com")).isEmpty());
    QCOMPARE(tryRegister(registration("bob", bob, first)), int(ReplyCode::Ok));
}

// A scripted guesser asks for a code, guesses at it until it is discarded, asks for the next one
// as soon as it may, and so on: it gets the address's budget of wrong guesses and no more, and
// then not even the right code gets through, with no new code to be had, for the rest of the
// hour.
void tst_DevServer::guessBudgetSpansCodes()
{
    using namespace ReplyCode;
    const QString victim = QStringLiteral("victim@example.com");
    const QString askPath = QStringLiteral("/get_varifycode");
    int wrong = 0;
    int guess = 0;
    qint64 firstWrongAt = -1;
    qint64 lastWrongAt = -1;
    QString code; // the latest code: the guesser does not know it, the test does
    bool locked = false;
    for (int asks = 0; asks < 200 && !locked; ++asks) {
        const int asked = errorOf(post(askPath, { { "email", victim } }));
        if (asked == CodeTooSoon) {
            now += 1000;
            continue;
        }
        locked = asked == TooManyGuesses;
        if (locked)
            break;
        QCOMPARE(asked, int(Ok));
        code = lastCode.value(victim);
        for (;;) {
            QString attempt = sixDigits(guess++);
            if (attempt == code)
                attempt = sixDigits(guess++);
            const int answer = tryRegister(registration("mallory", victim, attempt));
            if (answer != WrongCode) {
                locked = answer == TooManyGuesses;
                if (!locked)
                    QCOMPARE(answer, int(NoCode)); // this code is used up; ask for the next
                break;
            }
            ++wrong;
            lastWrongAt = now;
            if (firstWrongAt < 0)
                firstWrongAt = now;
            now += 1000;
        }
    }
    QVERIFY(locked);
    QCOMPARE(wrong, VerificationCodes::wrongGuessBudget);

    const auto shutOut = [&]() {
        lastCode.clear();
        QCOMPARE(errorOf(post(askPath, { { "email", victim } })), int(TooManyGuesses));
        QVERIFY(lastCode.isEmpty());
        QCOMPARE(tryRegister(registration("mallory", victim, code)), int(TooManyGuesses));
    };
    const qint64 hourEnds = firstWrongAt + VerificationCodes::budgetWindowMs;
    for (; now < hourEnds; now += VerificationCodes::reissueIntervalMs) {
        shutOut();
        if (QTest::currentTestFailed())
            return;
    }
    now = hourEnds - 1;
    shutOut();

    // An hour after the last wrong guess the budget is whole again.
    now = lastWrongAt + VerificationCodes::budgetWindowMs;
    const QString fresh = requestCode(victim);
    QVERIFY(!fresh.isEmpty());
    for (int i = 1; i < VerificationCodes::maxWrongGuesses; ++i) {
        QCOMPARE(tryRegister(registration("victim", victim, sixDigits(fresh.toInt() + i))),
                 int(WrongCode));
    }
    QCOMPARE(tryRegister(registration("victim", victim, fresh)), int(Ok));
}

// A stranger who asks for the owner's address every second gets the owner's own code mailed
// again, every 30 s and never sooner, and never a new one: the owner has the code's whole
// lifetime to type it.
void tst_DevServer::liveCodeIsSentAgain()
{
    const QString owner = QStringLiteral("owner@example.com");
    const qint64 start = now;
    const QString code = requestCode(owner);
    QVERIFY(!code.isEmpty());
    int mails = 1;
    for (now = start + 1000; now < start + VerificationCodes::lifetimeMs; now += 1000) {
        lastCode.clear();
        const int asked = errorOf(post(QStringLiteral("/get_varifycode"), { { "email", owner } }));
        if (asked == ReplyCode::Ok) {
            ++mails;
            QCOMPARE(lastCode.value(owner), code);
        } else {
            QCOMPARE(asked, int(ReplyCode::CodeTooSoon));
            QVERIFY(lastCode.isEmpty());
        }
    }
    QCOMPARE(mails, int(VerificationCodes::lifetimeMs / VerificationCodes::reissueIntervalMs));
    now = start + VerificationCodes::lifetimeMs - 1;
    QCOMPARE(tryRegister(registration("owner", owner, code)), int(ReplyCode::Ok));
}

// Wrong guesses at "victim+N@" count against victim@'s budget: ten of them, spread over ten
// tagged forms, shut out every form of it, the plain one included, and no other address.
void tst_DevServer::taggedAddressesShareTheBudget()
{
    for (int i = 1; i <= VerificationCodes::wrongGuessBudget; ++i) {
        const QString email = QStringLiteral("Victim+%1@Example.com").arg(i);
        const QString code = requestCode(email);
        QVERIFY(!code.isEmpty());
        QCOMPARE(tryRegister(registration("mallory", email, sixDigits(code.toInt() + 1))),
                 int(ReplyCode::WrongCode));
    }
    for (const char *email :
         { "victim@example.com", "victim+new@example.com", "VICTIM+1@example.com" })
        QCOMPARE(errorOf(post(QStringLiteral("/get_varifycode"), { { "email", email } })),
                 int(ReplyCode::TooManyGuesses));
    // The first tagged form still has a live code, with one wrong guess at it.
    const QString first = QStringLiteral("victim+1@example.com");
    QCOMPARE(tryRegister(registration("victim", first, lastCode.value(first))),
             int(ReplyCode::TooManyGuesses));
    for (const char *email :
         { "victim@example.org", "victim.x@example.com", "victimx@example.com" })
        QVERIFY(!requestCode(email).isEmpty());
}

// Tagged forms with nothing before the "+" all had the mailbox "@example.com", so that wrong
// guesses at two of them shut out a third. They are no addresses: no code, no guess counted.
void tst_DevServer::emptyNameBeforeATagLocksOutNoOne()
{
    const QString askPath = QStringLiteral("/get_varifycode");
    QList<int> answers;
    for (int i = 0; i < VerificationCodes::wrongGuessBudget; ++i) {
        const QString email = QStringLiteral("+a%1@example.com").arg(i % 2 + 1);
        answers << errorOf(post(askPath, { { "email", email } }));
        answers << tryRegister(registration("mallory", email, sixDigits(i)));
    }
    QCOMPARE(errorOf(post(askPath, { { "email", "+zzz@example.com" } })), int(ReplyCode::BadEmail));
    QCOMPARE(answers, QList<int>(answers.size(), ReplyCode::BadEmail));
    QVERIFY(lastCode.isEmpty());
}

// A guesser who spreads one wrong guess each over 10,000 addresses, a guess every 100 ms, gets
// no more wrong guesses than the total budget in any minute and in any hour. Meanwhile the right
// code is refused too, whoever has it, until the guesses are an hour old.
void tst_DevServer::totalBudgetHoldsAcrossAddresses()
{
    constexpr int addresses = 10000;
    constexpr qint64 step = 100;
    std::vector<qint64> wrongAt;
    int refused = 0;
    for (int i = 0; i < addresses; ++i) {
        const QString email = QStringLiteral("spread%1@example.com").arg(i);
        const QString code = requestCode(email);
        if (code.isEmpty())
            QFAIL(qPrintable(email));
        const int answer = tryRegister(registration("guesser", email, sixDigits(code.toInt() + 1)));
        if (answer == ReplyCode::WrongCode)
            wrongAt.push_back(now);
        else if (answer == ReplyCode::GuessBudgetSpent)
            ++refused;
        else
            QFAIL(qPrintable(QStringLiteral("%1: error %2").arg(email).arg(answer)));
        now += step;
    }
    const auto mostWithin = [&wrongAt](qint64 window) {
        qsizetype most = 0;
        for (auto from = wrongAt.cbegin(); from != wrongAt.cend(); ++from) {
            most = std::max<qsizetype>(
                    most, std::lower_bound(from, wrongAt.cend(), *from + window) - from);
        }
        return most;
    };
    QCOMPARE(mostWithin(VerificationCodes::minuteMs),
             qsizetype(VerificationCodes::totalBudgetPerMinute));
    // The whole run is shorter than the hour.
    QCOMPARE(qsizetype(wrongAt.size()), qsizetype(VerificationCodes::totalBudgetPerHour));
    QCOMPARE(refused, addresses - VerificationCodes::totalBudgetPerHour);

    const QString bystander = QStringLiteral("bystander@example.com");
    const QString code = requestCode(bystander);
    QVERIFY(!code.isEmpty());
    QCOMPARE(tryRegister(registration("bystander", bystander, code)),
             int(ReplyCode::GuessBudgetSpent));
    now = wrongAt.back() + VerificationCodes::budgetWindowMs;
    const QString fresh = requestCode(bystander);
    QVERIFY(!fresh.isEmpty());
    QCOMPARE(tryRegister(registration("bystander", bystander, fresh)), int(ReplyCode::Ok));
}

// A registration holds its code from the start of its key to the end: another one with the
// same code is refused as if the code were used, before any key is made for it. An account
// refused when it is stored gives its code back as it was.
void tst_DevServer::codeIsHeldWhileItsKeyIsMade()
{
    const QString reg = QStringLiteral("/user_register");
    const QString carol = QStringLiteral("carol@example.com");
    const QString dave = QStringLiteral("dave@example.com");
    const QString carolCode = requestCode(carol);
    const QString daveCode = requestCode(dave);
    auto first = server->handleUntilKey(DevServer::Method::Post, reg,
                                        toJson(registration("carol", carol, carolCode)));
    QVERIFY(std::holds_alternative<DevServer::Registration>(first));
    for (const QJsonObject &again :
         { registration("carol2", carol, carolCode),
           registration("carol3", carol, sixDigits(carolCode.toInt() + 1)) }) {
        const auto step = server->handleUntilKey(DevServer::Method::Post, reg, toJson(again));
        const auto *reply = std::get_if<DevServer::Reply>(&step);
        QVERIFY(reply);
        QCOMPARE(errorOf(*reply), int(ReplyCode::CodeUsed));
    }
    // Carol's name is not stored yet, so dave's registration under it gets as far as its key.
    auto second = server->handleUntilKey(DevServer::Method::Post, reg,
                                         toJson(registration("carol", dave, daveCode)));
    QVERIFY(std::holds_alternative<DevServer::Registration>(second));
    QCOMPARE(server->pendingKeys(), 2);

    QCOMPARE(errorOf(server->storeAccountNow(std::get<DevServer::Registration>(first), givenKey())),
             int(ReplyCode::Ok));
    QCOMPARE(
            errorOf(server->storeAccountNow(std::get<DevServer::Registration>(second), givenKey())),
            int(ReplyCode::UserTaken));
    QCOMPARE(server->pendingKeys(), 0);
    QCOMPARE(tryRegister(registration("carol4", carol, carolCode)), int(ReplyCode::CodeUsed));
    QCOMPARE(tryRegister(registration("dave", dave, daveCode)), int(ReplyCode::Ok));
}

// Past its bound the hashing queue refuses at once, with HTTP 503, and leaves the code as it
// was: the same registration goes through once there is room. Cheap refusals are not held up.
void tst_DevServer::hashingQueueIsBounded()
{
    const int bound = server->maxPendingKeys();
    QVERIFY(bound > 0);
    std::vector<DevServer::Registration> begun;
    QByteArray refusedBody;
    for (int i = 0; i <= bound; ++i) {
        const QString email = QStringLiteral("queued%1@example.com").arg(i);
        const QByteArray body =
                toJson(registration(QStringLiteral("queued%1").arg(i), email, requestCode(email)));
        auto step = server->handleUntilKey(DevServer::Method::Post, u"/user_register", body);
        if (i < bound) {
            const auto *r = std::get_if<DevServer::Registration>(&step);
            QVERIFY2(r, qPrintable(email));
            begun.push_back(*r);
            continue;
        }
        const auto *reply = std::get_if<DevServer::Reply>(&step);
        QVERIFY(reply);
        QCOMPARE(reply->status, 503);
        QCOMPARE(errorOf(*reply), int(ReplyCode::HashingBusy));
        QVERIFY(!reply->body.value("message").toString().isEmpty());
        refusedBody = body;
    }
    const QString other = QStringLiteral("other@example.com");
    const QString otherCode = requestCode(other);
    QVERIFY(!otherCode.isEmpty());
    QCOMPARE(tryRegister(registration("other", other, sixDigits(otherCode.toInt() + 1))),
             int(ReplyCode::WrongCode));

    int stored = 0;
    for (const DevServer::Registration &r : begun) {
        server->storeAccount(r, givenKey(), [&stored](const DevServer::Reply &reply) {
            if (errorOf(reply) == ReplyCode::Ok)
                ++stored;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(stored, bound, waitMs);
    QCOMPARE(server->pendingKeys(), 0);
    QCOMPARE(errorOf(server->handle(DevServer::Method::Post, u"/user_register", refusedBody)),
             int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder).size(), bound + 1);
}

// A minute's flood of code requests for new addresses at the rate one client reached (23,600 a
// second), on the injected clock so that it takes seconds: resident memory stays under 100 MB,
// and a code asked for before the flood still registers after it.
void tst_DevServer::codeFloodKeepsMemoryBounded()
{
    const QString owner = QStringLiteral("owner@example.com");
    const QString code = requestCode(owner);
    QVERIFY(!code.isEmpty());
    // The fixture would keep every code.
    disconnect(server.get(), &DevServer::codeIssued, this, nullptr);
    constexpr int perSecond = 23600;
    // Without the memory figure, past the cap is enough.
    constexpr int requests =
            memoryFigures ? perSecond * 60 : int(VerificationCodes::defaultMaxCodes * 3 / 2);
    const qint64 start = now;
    double most = residentMiB();
    int refused = 0;
    for (int i = 0; i < requests; ++i) {
        now = start + qint64(i) * 1000 / perSecond;
        const DevServer::Reply r =
                server->handle(DevServer::Method::Post, u"/get_varifycode",
                               "{\"email\":\"flood" + QByteArray::number(i) + "@example.com\"}");
        if (errorOf(r) == ReplyCode::CodeTableFull)
            ++refused;
        else if (errorOf(r) != ReplyCode::Ok)
            QFAIL(qPrintable(QString::number(i)));
        if (i % 20000 == 0)
            most = std::max(most, residentMiB());
    }
    most = std::max(most, residentMiB());
    if (memoryFigures)
        QVERIFY2(most > 0 && most < 100, qPrintable(QString::number(most)));
    QVERIFY(refused > 0);
    QCOMPARE(server->heldCodes(), VerificationCodes::defaultMaxCodes);
    QCOMPARE(tryRegister(registration("owner", owner, code)), int(ReplyCode::Ok));
}

void tst_DevServer::garbageNeverBreaksTheStore()
{
    const QString reg = QStringLiteral("/user_register");
    const QString code = requestCode(QStringLiteral("dave@example.com"));
    const QByteArray valid = toJson(registration("dave", "dave@example.com", code));
    QRandomGenerator rng(20260101);
    QList<QByteArray> inputs = {
        QByteArray(5000, '[') + QByteArray(5000, ']'),
        QByteArray("{\"user\":\"dave\",\"user\":7}"),
        QByteArray("{\"user\":\"\\u0000\"}"),
        QByteArray(R"({"user":"x'); DROP TABLE accounts; --","email":"e@x.com","passwd":"p",)"
                   R"("confirm":"p","varifycode":"1"})"),
        QByteArray("\xff\xfe\x00{", 4),
    };
    for (int i = 0; i < 3000; ++i) {
        QByteArray b = valid;
        const int edits = 1 + int(rng.bounded(4));
        for (int e = 0; e < edits && !b.isEmpty(); ++e) {
            const qsizetype at = rng.bounded(int(b.size()));
            switch (rng.bounded(4)) {
            case 0:
                b[at] = char(rng.bounded(256));
                break;
            case 1:
                b.remove(at, 1 + rng.bounded(8));
                break;
            case 2:
                b.insert(at, QByteArray(1 + int(rng.bounded(3)), "\"{}[],:\\"[rng.bounded(8)]));
                break;
            default:
                b.truncate(at);
                break;
            }
        }
        inputs << b;
    }
    for (const QByteArray &input : inputs) {
        const DevServer::Reply r = server->handle(DevServer::Method::Post, reg, input);
        QVERIFY2(r.status == 200 || r.status == 400, input.constData());
        QVERIFY(r.body.value("error").isDouble());
        const int error = r.body.value("error").toInt();
        QVERIFY2(ReplyCode::isCode(error), input.constData());
        QCOMPARE(r.status, ReplyCode::statusOf(ReplyCode::Code(error)));
        // A mutation may still be the valid registration with, say, another user name; fine, as
        // long as nothing else slips through.
        if (r.body.value("error").toInt() == 0)
            QCOMPARE(r.body.value("email").toString(), QStringLiteral("dave@example.com"));
    }
    // The table still exists and still holds at most the one account dave's code allows.
    DirectDb direct(dbPath());
    QCOMPARE(direct.column("PRAGMA integrity_check"), QStringList { "ok" });
    QVERIFY(direct.column(usersInOrder).size() <= 1);
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
    const QString eveCode = requestCode(QStringLiteral("eve@example.com"));
    QCOMPARE(tryRegister(registration("eve", "eve@example.com", eveCode)), int(ReplyCode::Ok));
}

// 200,000 code requests for distinct addresses over two hours: at every point the table holds
// the codes of the last hour and no more.
void tst_DevServer::codeTableHoldsOnlyTheLastHour()
{
    constexpr int count = 200000;
    constexpr qint64 step = 36; // two hours
    constexpr qint64 perHour = VerificationCodes::retentionMs / step;
    const QString path = QStringLiteral("/get_varifycode");
    for (int i = 0; i < count; ++i) {
        now = 1000 + i * step;
        const DevServer::Reply r =
                post(path, { { "email", QStringLiteral("long%1@example.com").arg(i) } });
        if (errorOf(r) != 0)
            QFAIL(qPrintable(QString::number(i)));
        if (i % 1000 == 0 || i == count - 1) {
            const qsizetype held = server->heldCodes();
            QVERIFY2(held == std::min<qsizetype>(i + 1, perHour),
                     qPrintable(QStringLiteral("%1 held after %2").arg(held).arg(i + 1)));
        }
    }
}

// An account file written by the server when it still derived keys with Qt: its keys verify,
// and its names stay taken.
void tst_DevServer::accountFileFromBeforeStillVerifies()
{
    server.reset();
    QFile::remove(dbPath());
    QVERIFY(QFile::copy(QStringLiteral(VELMORA_TEST_DATA "/accounts-v1.sqlite"), dbPath()));
    QVERIFY(QFile::setPermissions(dbPath(), QFile::ReadOwner | QFile::WriteOwner));
    {
        DirectDb direct(dbPath());
        QSqlQuery q(direct.db);
        QVERIFY(q.exec("SELECT user, salt, hash, iterations FROM accounts ORDER BY id"));
        const QHash<QString, QString> passwords = {
            { "alice", "pw-1" },
            { "鲍勃", "Tr0ub4dor&3-ünïcödé" },
        };
        int rows = 0;
        while (q.next()) {
            ++rows;
            const QString user = q.value(0).toString();
            QVERIFY2(passwords.contains(user), qPrintable(user));
            QCOMPARE(q.value(3).toInt(), AccountStore::pbkdf2Iterations);
            QCOMPARE(AccountStore::deriveKey(passwords.value(user), q.value(1).toByteArray()),
                     q.value(2).toByteArray());
            QVERIFY(AccountStore::deriveKey(passwords.value(user) + 'x', q.value(1).toByteArray())
                    != q.value(2).toByteArray());
        }
        QCOMPARE(rows, 2);
    }
    startServer();
    const QString code = requestCode(QStringLiteral("carol@example.com"));
    QCOMPARE(tryRegister(registration("鲍勃", "carol@example.com", code)),
             int(ReplyCode::UserTaken));
    QCOMPARE(tryRegister(registration("carol", "carol@example.com", code)), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList({ "alice", "鲍勃", "carol" }));
}

VELMORA_TEST_MAIN(tst_DevServer)
#include "tst_devserver.moc"
