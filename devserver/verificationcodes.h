#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <map>

// The codes handed out by address. A code lives for a fixed time and works for one
// registration. Wrong guesses are counted per address over a sliding hour, across codes, so
// that asking for new codes does not buy more guesses at the million possible ones.
class VerificationCodes final
{
    Q_DISABLE_COPY_MOVE(VerificationCodes)

public:
    // Milliseconds on a clock that only moves forward; tests inject their own.
    using Clock = std::function<qint64()>;

    static constexpr qint64 lifetimeMs = 5 * 60 * 1000;
    // A code is discarded after this many wrong guesses at it.
    static constexpr int maxWrongGuesses = 5;
    // Wrong guesses an address may make in any hour, whatever codes they went to.
    static constexpr int wrongGuessBudget = 10;
    static constexpr qint64 budgetWindowMs = 60 * 60 * 1000;
    // A new code for the same address only this long after the last one.
    static constexpr qint64 reissueIntervalMs = 30 * 1000;
    // Spent and expired codes are remembered this long, to tell "expired" from "never asked".
    static constexpr qint64 retentionMs = 60 * 60 * 1000;

    enum class Check { Ok, NoCode, Wrong, Expired, Used, TooManyGuesses };
    enum class Issue { Issued, TooSoon, TooManyGuesses };
    // Again: the same guess asked once more, already counted.
    enum class Guess { New, Again };

    explicit VerificationCodes(Clock clock);
    ~VerificationCodes();

    // A fresh six-digit code for the address in *code; it replaces any earlier one.
    Issue issue(const QString &address, QString *code);
    // Compares without consuming; a new wrong guess counts against the code and the address.
    Check check(const QString &address, const QString &code, Guess guess = Guess::New);
    void consume(const QString &address);
    // Addresses remembered: those with a code issued within the retention, and those whose
    // wrong guesses still count.
    qsizetype size() const { return entries.size(); }

private:
    struct Entry
    {
        QString code;
        qint64 issuedAt = 0;
        int wrongGuesses = 0; // at this code; at maxWrongGuesses the code is discarded
        bool used = false;
        QList<qint64> wrongGuessTimes; // the address's, within the budget window, oldest first
    };

    struct Issued
    {
        qint64 at;
        QString address;
    };

    void forgetOld(qint64 now);
    void forgetIfDone(QHash<QString, Entry>::iterator it, qint64 now);
    static bool budgetSpent(Entry &entry, qint64 now);

    Clock clock;
    QHash<QString, Entry> entries;
    // Every code issued, oldest first (the clock only moves forward), so that expiry only looks
    // at the front. An address given a newer code leaves a stale item behind, passed over.
    std::deque<Issued> byIssue;
    // Addresses past the retention kept for their wrong guesses, by when the last stops counting.
    std::multimap<qint64, QString> lingering;
};
