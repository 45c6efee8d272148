#include "verificationcodes.h"

#include <QRandomGenerator>

#include <utility>

VerificationCodes::VerificationCodes(Clock clock) : clock(std::move(clock)) { }

VerificationCodes::~VerificationCodes() = default;

QString VerificationCodes::digits(int code)
{
    return QStringLiteral("%1").arg(code, codeDigits, 10, QLatin1Char('0'));
}

QString VerificationCodes::mailbox(const QString &address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const qsizetype plus = address.indexOf(QLatin1Char('+'));
    if (plus < 0 || at < 0 || plus > at)
        return address;
    return address.left(plus) + address.mid(at);
}

bool VerificationCodes::live(const Entry &entry, qint64 now) const
{
    return !entry.used && entry.wrongGuesses < maxWrongGuesses && now - entry.issuedAt < lifetimeMs;
}

VerificationCodes::Issue VerificationCodes::issue(const QString &address, QString *code)
{
    const qint64 now = clock();
    forgetOld(now);
    if (wrongGuessesByMailbox.value(mailbox(address)) >= wrongGuessBudget)
        return Issue::TooManyGuesses;
    auto it = entries.find(address);
    if (it != entries.end()) {
        // Any earlier mail, of a code used or not, spaces the next.
        if (now - it->mailedAt < reissueIntervalMs)
            return Issue::TooSoon;
        // The code the owner may be typing stays good: whoever asks gets the same one mailed.
        if (live(*it, now) || it->reserved) {
            it->mailedAt = now;
            *code = digits(it->code);
            return Issue::Issued;
        }
        byIssue.splice(byIssue.end(), byIssue, it->place);
    } else {
        // Room is made only by a code that no one can use any more: a flood of new addresses
        // cannot push out a live one.
        if (entries.size() >= maxCodes) {
            if (byIssue.empty())
                return Issue::TableFull;
            const auto oldest = entries.find(byIssue.front());
            if (live(*oldest, now) || oldest->reserved)
                return Issue::TableFull;
            entries.erase(oldest);
            byIssue.pop_front();
        }
        it = entries.insert(address, Entry {});
        it->place = byIssue.insert(byIssue.end(), address);
    }
    it->issuedAt = now;
    it->mailedAt = now;
    it->code = int(QRandomGenerator::system()->bounded(possibleCodes));
    it->wrongGuesses = 0;
    it->used = false;
    *code = digits(it->code);
    return Issue::Issued;
}

bool VerificationCodes::totalSpent(qint64 now) const
{
    if (qsizetype(recentWrongGuesses.size()) >= totalBudgetPerHour)
        return true;
    int lastMinute = 0;
    for (auto g = recentWrongGuesses.crbegin();
         g != recentWrongGuesses.crend() && now - g->at < minuteMs; ++g) {
        if (++lastMinute >= totalBudgetPerMinute)
            return true;
    }
    return false;
}

VerificationCodes::Check VerificationCodes::check(const QString &address, const QString &code)
{
    const qint64 now = clock();
    forgetOld(now);
    // Before anything else: once a budget is spent, even the right code proves nothing.
    if (totalSpent(now))
        return Check::BudgetSpent;
    const QString box = mailbox(address);
    if (wrongGuessesByMailbox.value(box) >= wrongGuessBudget)
        return Check::TooManyGuesses;
    const auto it = entries.find(address);
    if (it == entries.end() || it->wrongGuesses >= maxWrongGuesses)
        return Check::NoCode;
    // A reserved code is being spent by another registration.
    if (it->used || it->reserved)
        return Check::Used;
    if (now - it->issuedAt >= lifetimeMs)
        return Check::Expired;
    if (digits(it->code) != code) {
        recentWrongGuesses.push_back({ now, box });
        ++wrongGuessesByMailbox[box];
        ++it->wrongGuesses;
        return Check::Wrong;
    }
    return Check::Ok;
}

void VerificationCodes::reserve(const QString &address)
{
    const auto it = entries.find(address);
    if (it != entries.end())
        it->reserved = true;
}

void VerificationCodes::release(const QString &address)
{
    const auto it = entries.find(address);
    if (it != entries.end())
        it->reserved = false;
}

void VerificationCodes::consume(const QString &address)
{
    const auto it = entries.find(address);
    if (it != entries.end() && it->reserved) {
        it->reserved = false;
        it->used = true;
    }
}

void VerificationCodes::forgetOld(qint64 now)
{
    // Called on every issue and check, so that an old code gets the same answer whatever was
    // asked in between. Only the fronts are looked at: the cost per request does not grow with
    // what is held.
    while (!byIssue.empty()) {
        const auto it = entries.find(byIssue.front());
        // A registration holds its code for no longer than a key takes.
        if (now - it->issuedAt < retentionMs || it->reserved)
            break;
        entries.erase(it);
        byIssue.pop_front();
    }
    while (!recentWrongGuesses.empty() && now - recentWrongGuesses.front().at >= budgetWindowMs) {
        const auto count = wrongGuessesByMailbox.find(recentWrongGuesses.front().mailbox);
        if (--*count == 0)
            wrongGuessesByMailbox.erase(count);
        recentWrongGuesses.pop_front();
    }
}
