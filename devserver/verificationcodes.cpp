#include "verificationcodes.h"

#include <QRandomGenerator>

#include <utility>

VerificationCodes::VerificationCodes(Clock clock) : clock(std::move(clock)) { }

VerificationCodes::~VerificationCodes() = default;

VerificationCodes::Issue VerificationCodes::issue(const QString &address, QString *code)
{
    const qint64 now = clock();
    forgetOld(now);
    Entry &entry = entries[address];
    if (budgetSpent(entry, now))
        return Issue::TooManyGuesses;
    // A fresh entry has no code yet; any earlier one, used or not, spaces the next.
    if (!entry.code.isEmpty() && now - entry.issuedAt < reissueIntervalMs)
        return Issue::TooSoon;
    const quint32 n = QRandomGenerator::system()->bounded(1000000U);
    // Only the guesses carry over to the new code.
    entry = Entry { QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0')), now, 0, false,
                    std::move(entry.wrongGuessTimes) };
    *code = entry.code;
    byIssue.push_back({ now, address });
    return Issue::Issued;
}

VerificationCodes::Check VerificationCodes::check(const QString &address, const QString &code,
                                                  Guess guess)
{
    const qint64 now = clock();
    forgetOld(now);
    const auto it = entries.find(address);
    if (it == entries.end() || it->code.isEmpty())
        return Check::NoCode;
    // Before anything else: once the budget is spent, even the right code proves nothing.
    if (budgetSpent(*it, now))
        return Check::TooManyGuesses;
    if (it->wrongGuesses >= maxWrongGuesses)
        return Check::NoCode;
    if (it->used)
        return Check::Used;
    if (now - it->issuedAt >= lifetimeMs)
        return Check::Expired;
    if (it->code != code) {
        if (guess == Guess::Again)
            return Check::Wrong;
        it->wrongGuessTimes.append(now);
        ++it->wrongGuesses;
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

bool VerificationCodes::budgetSpent(Entry &entry, qint64 now)
{
    QList<qint64> &times = entry.wrongGuessTimes;
    while (!times.isEmpty() && now - times.first() >= budgetWindowMs)
        times.removeFirst();
    return times.size() >= wrongGuessBudget;
}

void VerificationCodes::forgetOld(qint64 now)
{
    // Called on every issue and check: the table stays bounded by what an hour of requests can
    // add, and an old code gets the same answer whatever was asked in between. An address is
    // kept while its wrong guesses still count. Each item is looked at once, so the cost per
    // request does not grow with the codes held.
    while (!byIssue.empty() && now - byIssue.front().at >= retentionMs) {
        const Issued old = std::move(byIssue.front());
        byIssue.pop_front();
        const auto it = entries.find(old.address);
        if (it != entries.end() && it->issuedAt == old.at)
            forgetIfDone(it, now);
    }
    while (!lingering.empty() && lingering.begin()->first <= now) {
        const QString address = std::move(lingering.begin()->second);
        lingering.erase(lingering.begin());
        const auto it = entries.find(address);
        // A newer code has its own item in byIssue.
        if (it != entries.end() && now - it->issuedAt >= retentionMs)
            forgetIfDone(it, now);
    }
}

void VerificationCodes::forgetIfDone(QHash<QString, Entry>::iterator it, qint64 now)
{
    // Guesses are made only at a live code, so none are added once it is this old.
    if (it->wrongGuessTimes.isEmpty() || now - it->wrongGuessTimes.last() >= budgetWindowMs)
        entries.erase(it);
    else
        lingering.emplace(it->wrongGuessTimes.last() + budgetWindowMs, it.key());
}
