#include "verificationcodes.h"

#include <QRandomGenerator>

#include <utility>

VerificationCodes::VerificationCodes(Clock clock) : clock(std::move(clock)) { }

VerificationCodes::~VerificationCodes() = default;

QString VerificationCodes::issue(const QString &address)
{
    const qint64 now = clock();
    forgetOld(now);
    const quint32 n = QRandomGenerator::system()->bounded(1000000U);
    Entry entry;
    entry.code = QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
    entry.issuedAt = now;
    entries.insert(address, entry);
    return entry.code;
}

VerificationCodes::Check VerificationCodes::check(const QString &address, const QString &code)
{
    const qint64 now = clock();
    forgetOld(now);
    const auto it = entries.find(address);
    if (it == entries.end())
        return Check::NoCode;
    if (it->used)
        return Check::Used;
    if (now - it->issuedAt >= lifetimeMs)
        return Check::Expired;
    if (it->code != code) {
        if (++it->wrongGuesses >= maxWrongGuesses)
            entries.erase(it);
        return Check::Wrong;
    }
    return Check::Ok;
}

void VerificationCodes::consume(const QString &address)
{
    const auto it = entries.find(address);
    if (it != entries.end())
        it->used = true;
}

void VerificationCodes::forgetOld(qint64 now)
{
    // Called on every issue and check: the table stays bounded by what an hour of requests can
    // add, and an old code gets the same answer whatever was asked in between.
    entries.removeIf([now](QHash<QString, Entry>::iterator it) {
        return now - it->issuedAt >= retentionMs;
    });
}
