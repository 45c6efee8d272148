#pragma once

#include <QMultiMap>
#include <QSsl>
#include <QString>

class QSslCertificate;

using AlternativeNames = QMultiMap<QSsl::AlternativeNameEntryType, QString>;

// Whether a server's certificate is for host, judged as browsers judge it (RFC 9525): by its
// subject alternative names alone, never by the subject's common name, which Qt also accepts. A
// host name matches a DNS entry, case aside, in which "*" may stand for the whole left-most
// label; an IP address matches an IP entry only.
bool certificateNamesHost(const QSslCertificate &certificate, const QString &host);
bool alternativeNamesNameHost(const AlternativeNames &names, const QString &host);
