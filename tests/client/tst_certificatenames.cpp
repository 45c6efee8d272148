/*
 * Checks the host matching against a table of cases, without a connection or a real certificate.
 * Each row pairs a list of entries and a host with the expected verdict; Qt Test runs matching()
 * once per row, which turns the list into the multimap that alternativeNamesNameHost() takes. The
 * null certificate has a test of its own, through certificateNamesHost().
 */
#include "certificatenames.h"

#include "testsupport.h"

#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QTest>

namespace {

using Entries = QList<QPair<QSsl::AlternativeNameEntryType, QString>>;

AlternativeNames alternativeNames(const Entries &entries)
{
    AlternativeNames names;
    // Inserting under a key already present adds an entry rather than replacing it, so several DNS
    // names stay side by side.
    for (const auto &e : entries)
        names.insert(e.first, e.second);
    return names;
}

} // namespace

class tst_CertificateNames final : public QObject
{
    Q_OBJECT

private slots:
    void matching_data();
    void matching();
    void nullCertificateNamesNothing();
};

void tst_CertificateNames::matching_data()
{
    // Column names and types must agree with the QFETCH lines in matching().
    QTest::addColumn<Entries>("entries"); // the certificate's subject alternative names
    QTest::addColumn<QString>("host"); // as QUrl::host() gives it
    QTest::addColumn<bool>("names");

    const auto dns = [](const char *name) { return qMakePair(QSsl::DnsEntry, QString(name)); };
    const auto ip = [](const char *address) {
        return qMakePair(QSsl::IpAddressEntry, QString(address));
    };
    QTest::newRow("the name") << Entries { dns("chat.example.com") } << "chat.example.com" << true;
    QTest::newRow("the name among others")
            << Entries { dns("a.example"), dns("chat.example.com"), ip("192.0.2.1") }
            << "chat.example.com" << true;
    QTest::newRow("the name in capitals")
            << Entries { dns("Chat.EXAMPLE.com") } << "chat.example.com" << true;
    QTest::newRow("another name") << Entries { dns("mail.example.com") } << "chat.example.com"
                                  << false;
    QTest::newRow("a longer name")
            << Entries { dns("chat.example.com.evil") } << "chat.example.com" << false;
    QTest::newRow("no names") << Entries {} << "chat.example.com" << false;
    QTest::newRow("the host with the root's dot")
            << Entries { dns("chat.example.com") } << "chat.example.com." << true;
    QTest::newRow("a name in another script, in ASCII")
            << Entries { dns("xn--bcher-kva.example") } << QString::fromUtf8("bücher.example")
            << true;

    QTest::newRow("wildcard, one label")
            << Entries { dns("*.example.com") } << "chat.example.com" << true;
    // The text after the host's first dot, "chat.example.com", is compared with the suffix
    // "example.com" and differs.
    QTest::newRow("wildcard, two labels")
            << Entries { dns("*.example.com") } << "a.chat.example.com" << false;
    QTest::newRow("wildcard, no label")
            << Entries { dns("*.example.com") } << "example.com" << false;
    // Would match by its text, "com" against "com"; the rule that the suffix must itself contain a
    // dot refuses it.
    QTest::newRow("wildcard for a whole top-level domain")
            << Entries { dns("*.com") } << "example.com" << false;
    // Without a leading "*." the entry is compared as a whole name, so the star here stands for
    // nothing.
    QTest::newRow("wildcard in part of a label")
            << Entries { dns("ch*.example.com") } << "chat.example.com" << false;
    QTest::newRow("wildcard not left-most")
            << Entries { dns("chat.*.com") } << "chat.example.com" << false;
    QTest::newRow("wildcard alone") << Entries { dns("*") } << "localhost" << false;

    QTest::newRow("an address") << Entries { ip("127.0.0.1") } << "127.0.0.1" << true;
    QTest::newRow("another address") << Entries { ip("127.0.0.2") } << "127.0.0.1" << false;
    QTest::newRow("an address as a DNS name")
            << Entries { dns("127.0.0.1") } << "127.0.0.1" << false;
    // As text, "0.0.1" would equal what follows the host's first dot, but a host that parses as an
    // address is never compared with DNS entries.
    QTest::newRow("a wildcard for an address")
            << Entries { dns("*.0.0.1") } << "127.0.0.1" << false;
    QTest::newRow("an IPv6 address") << Entries { ip("::1") } << "::1" << true;
    // Both spellings parse to the same address; comparing the strings would fail.
    QTest::newRow("an IPv6 address written out")
            << Entries { ip("0:0:0:0:0:0:0:1") } << "::1" << true;
    QTest::newRow("a name against address entries")
            << Entries { ip("127.0.0.1") } << "localhost" << false;
}

void tst_CertificateNames::matching()
{
    QFETCH(Entries, entries);
    QFETCH(QString, host);
    QFETCH(bool, names);

    QCOMPARE(alternativeNamesNameHost(alternativeNames(entries), host), names);
}

void tst_CertificateNames::nullCertificateNamesNothing()
{
    // The null check answers before any names are looked up.
    QVERIFY(!certificateNamesHost(QSslCertificate(), QStringLiteral("localhost")));
}

VELMORA_TEST_GUILESS_MAIN(tst_CertificateNames)

#include "tst_certificatenames.moc"
