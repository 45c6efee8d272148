#pragma once

#include <QHash>
#include <QString>

#include <functional>

// The codes handed out by address. A code lives for a fixed time, works for one registration,
// and is dropped after a few wrong guesses so that the million possible codes cannot be tried.
class VerificationCodes final
{
    Q_DISABLE_COPY_MOVE(VerificationCodes)

public:
    // Milliseconds on a clock that only moves forward; tests inject their own.
    using Clock = std::function<qint64()>;

    static constexpr qint64 lifetimeMs = 5 * 60 * 1000;
    static constexpr int maxWrongGuesses = 5;
    // Spent and expired codes are remembered this long, to tell "expired" from "never asked".
    static constexpr qint64 retentionMs = 60 * 60 * 1000;

    enum class Check { Ok, NoCode, Wrong, Expired, Used };

    explicit VerificationCodes(Clock clock);
    ~VerificationCodes();

    // A fresh six-digit code for the address; it replaces any earlier one.
    QString issue(const QString &address);
    // Compares without consuming; a wrong guess counts against the code.
    Check check(const QString &address, const QString &code);
    void consume(const QString &address);

private:
    struct Entry
    {
        QString code;
        qint64 issuedAt = 0;
        int wrongGuesses = 0;
        bool used = false;
    };

    void forgetOld(qint64 now);

    Clock clock;
    QHash<QString, Entry> entries;
};
