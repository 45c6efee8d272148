#include "certificatenames.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QUrl>

namespace {

// A name as certificates carry it: ASCII (A-labels), lower case, without the root's dot.
QString canonicalName(const QString &name)
{
    QString ace = QString::fromLatin1(QUrl::toAce(name)).toLower();
    if (ace.endsWith(u'.'))
        ace.chop(1);
    return ace;
}

bool dnsEntryMatches(const QString &entry, const QString &host)
{
    if (!entry.startsWith(QLatin1String("*.")))
        return !host.isEmpty() && canonicalName(entry) == host;
    // One whole label, and at least two more behind it: "*.com" stands for no host.
    const QString suffix = canonicalName(entry.mid(2));
    const qsizetype dot = host.indexOf(u'.');
    return suffix.contains(u'.') && dot > 0 && QStringView(host).mid(dot + 1) == suffix;
}

} // namespace

bool alternativeNamesNameHost(const AlternativeNames &names, const QString &host)
{
    // QUrl::host() gives an IPv6 address without its brackets.
    const QHostAddress address(host);
    if (!address.isNull()) {
        const auto entries = names.equal_range(QSsl::IpAddressEntry);
        for (auto it = entries.first; it != entries.second; ++it) {
            if (QHostAddress(*it).isEqual(address, QHostAddress::StrictConversion))
                return true;
        }
        return false;
    }
    const QString name = canonicalName(host);
    const auto entries = names.equal_range(QSsl::DnsEntry);
    for (auto it = entries.first; it != entries.second; ++it) {
        if (dnsEntryMatches(*it, name))
            return true;
    }
    return false;
}

bool certificateNamesHost(const QSslCertificate &certificate, const QString &host)
{
    return !certificate.isNull()
            && alternativeNamesNameHost(certificate.subjectAlternativeNames(), host);
}
