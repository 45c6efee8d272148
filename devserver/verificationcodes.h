#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <list>

// The codes handed out by address. A code lives for a fixed time and works for one
// registration. Wrong guesses are counted over a sliding hour per mailbox (an address with any
// "+tag" taken off), across codes, so that asking for new codes or tagged addresses does not buy
// more guesses at the million possible ones; and over a sliding minute and hour in all, so that
// spreading guesses over many mailboxes does not either.
class VerificationCodes final
{
    Q_DISABLE_COPY_MOVE(VerificationCodes)

public:
    // Milliseconds on a clock that only moves forward; tests inject their own.
    using Clock = std::function<qint64()>;

    // A code is this many decimal digits, leading zeros included: one of possibleCodes.
    static constexpr int codeDigits = 6;
    static constexpr quint32 possibleCodes = [] {
        quint32 n = 1;
        for (int i = 0; i < codeDigits; ++i)
            n *= 10;
        return n;
    }();
    static constexpr qint64 lifetimeMs = 5 * 60 * 1000;
    // A code is discarded after this many wrong guesses at it.
    static constexpr int maxWrongGuesses = 5;
    // Wrong guesses a mailbox may make in any hour, whatever codes they went to.
    static constexpr int wrongGuessBudget = 10;
    static constexpr qint64 budgetWindowMs = 60 * 60 * 1000;
    // Wrong guesses all addresses together may make in any minute and in any hour.
    static constexpr int totalBudgetPerMinute = 20;
    static constexpr int totalBudgetPerHour = 120;
    static constexpr qint64 minuteMs = 60 * 1000;
    // A code for the same address is mailed again only this long after the last mail.
    static constexpr qint64 reissueIntervalMs = 30 * 1000;
    // Spent and expired codes are remembered this long, to tell "expired" from "never asked".
    static constexpr qint64 retentionMs = 60 * 60 * 1000;
    // Addresses with a code held at once, unless setMaxCodes() says otherwise.
    static constexpr qsizetype defaultMaxCodes = 100000;

    enum class Check { Ok, NoCode, Wrong, Expired, Used, TooManyGuesses, BudgetSpent };
    enum class Issue { Issued, TooSoon, TooManyGuesses, TableFull };

    explicit VerificationCodes(Clock clock);
    ~VerificationCodes();

    void setMaxCodes(qsizetype count) { maxCodes = count; }

    // The address's code in *code, to be mailed: the live one again, or a fresh six-digit one.
    Issue issue(const QString &address, QString *code);
    // Compares without consuming; a new wrong guess counts against the code, the mailbox and
    // the total.
    Check check(const QString &address, const QString &code);
    // After an Ok check: the code is held for that one registration, and check() answers Used
    // for it, until consume() spends it or release() gives it back.
    void reserve(const QString &address);
    void release(const QString &address);
    void consume(const QString &address);
    // Addresses with a code issued within the retention.
    qsizetype size() const { return entries.size(); }

    // The address whose wrong guesses the address's count against: "name+tag@host" is
    // "name@host".
    static QString mailbox(const QString &address);

private:
    struct Entry
    {
        qint64 issuedAt = 0;
        qint64 mailedAt = 0; // the last time the code went out
        std::list<QString>::iterator place; // in byIssue
        int code = 0; // the digits as a number
        int wrongGuesses = 0; // at this code; at maxWrongGuesses it is discarded
        bool used = false;
        bool reserved = false;
    };
    struct WrongGuess
    {
        qint64 at;
        QString mailbox;
    };

    bool live(const Entry &entry, qint64 now) const;
    void forgetOld(qint64 now);
    bool totalSpent(qint64 now) const;
    static QString digits(int code);

    Clock clock;
    qsizetype maxCodes = defaultMaxCodes;
    QHash<QString, Entry> entries;
    // The addresses held, oldest code first (the clock only moves forward): expiry and room for
    // a new address only look at the front. A new code moves its address to the back, so there
    // is one item per address.
    std::list<QString> byIssue;
    // Every wrong guess counted within the budget window, oldest first; no more than the total
    // budget lets through.
    std::deque<WrongGuess> recentWrongGuesses;
    QHash<QString, int> wrongGuessesByMailbox; // of those
};
