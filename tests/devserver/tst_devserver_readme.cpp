// devserver/README.md against the code it describes: its table of error codes against
// ReplyCode::table and its table of limits against the constants, row by row, and every other
// figure in it against the constant it comes from. A change on one side only fails here, and
// the failure names the stale text.

#include "accountstore.h"
#include "devserver.h"
#include "replycodes.h"
#include "requestframing.h"
#include "tcplistener.h"
#include "testsupport.h"
#include "verificationcodes.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Both head lines are compared whole with a line of the README, so spacing and wording must match
// to the character. A head that is reworded there makes its table count as missing, and the
// failure then quotes the string from here.
const QString errorTableHead = QStringLiteral("| error | HTTP status | meaning |");
const QString limitTableHead = QStringLiteral("| limit | value | past it |");

// The README as lines, and as one text with every run of blanks and line ends made one space,
// so that a phrase may wrap; each character of the text knows its line and column.
struct Readme
{
    // Empty when the file was read. The tests look at it before anything else, because a README
    // that could not be read has no lines and no text and would otherwise look like one with
    // missing tables.
    QString error; // why it could not be read
    QStringList lines;
    // The text, lineOf and columnOf grow together, one entry for each character, so one index
    // serves all three. Lines and columns count from 0 and refer to the raw lines, not to the
    // squeezed text.
    QString text;
    QList<int> lineOf;
    QList<int> columnOf;
};

const Readme &readme()
{
    // The function's static runs the lambda on the first call only, so the test functions and
    // their data functions share one reading of the file and the reference returned stays valid to
    // the end of the program.
    static const Readme r = [] {
        Readme r;
        QFile file(QStringLiteral(VELMORA_DEVSERVER_README));
        // Text mode turns CRLF line ends into plain newlines. Without it a checkout with CRLF
        // would leave a carriage return at the end of each line, and the head lines of the tables
        // would not be found.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            r.error = file.fileName() + QStringLiteral(": ") + file.errorString();
            return r;
        }
        r.lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        for (int l = 0; l < r.lines.size(); ++l) {
            const QString &line = r.lines.at(l);
            // The loop goes one step past the last character so that the line end counts as a
            // blank. The lines "a  b" and "c" give the text "a b c " with lineOf 0, 0, 0, 0, 1, 1
            // and columnOf 0, 1, 3, 4, 0, 1.
            for (int c = 0; c <= line.size(); ++c) {
                // The test for the line end must come first: it keeps line.at(c) from being called
                // with an index one past the end.
                const bool blank = c == line.size() || line.at(c).isSpace(); // the line end too
                // Only the first blank of a run is kept, with its own line and column, and blanks
                // before the first word are dropped. An empty line therefore adds nothing, and
                // phrases searched for in the text need single spaces only.
                if (blank && (r.text.isEmpty() || r.text.back() == QLatin1Char(' ')))
                    continue;
                r.text += blank ? QChar(QLatin1Char(' ')) : line.at(c);
                r.lineOf << l;
                r.columnOf << c;
            }
        }
        return r;
    }();
    return r;
}

struct TableRow
{
    // Messages add 1 to it, to name the line as an editor counts it.
    int line; // from 0
    // Trimmed, and without the outer bars. There is at least one cell in a row, since splitting
    // even an empty string gives one empty part, so the first cell can be read without a check.
    QStringList cells;
};

// The rows of the table under the head line given, up to the first line that is not a row.
QList<TableRow> tableUnder(const QString &head)
{
    const QStringList &lines = readme().lines;
    QList<TableRow> rows;
    // The first line equal to the head counts; a second table under the same head would not be
    // read.
    const qsizetype at = lines.indexOf(head);
    // An absent head, a head on the last line and a head without a "|-" separator line under it
    // all give an empty list. The tests report that as a missing table rather than pass with
    // nothing to compare.
    if (at < 0 || at + 1 >= lines.size() || !lines.at(at + 1).startsWith(QLatin1String("|-")))
        return rows;
    // The rows start two lines below the head, past the separator. A blank line or a line of prose
    // ends the table, so rows after a gap are not part of it.
    for (qsizetype l = at + 2; l < lines.size() && lines.at(l).startsWith(QLatin1Char('|')); ++l) {
        const QString line = lines.at(l).trimmed();
        // With a closing bar, size - 2 characters from the second one leave out both outer bars;
        // without it, -1 takes all the rest. "| 5 | 413 | too large |" gives "5", "413" and "too
        // large". A bar inside a cell would split that cell in two.
        QStringList cells = line.mid(1, line.endsWith(QLatin1Char('|')) ? line.size() - 2 : -1)
                                    .split(QLatin1Char('|'));
        for (QString &cell : cells)
            cell = cell.trimmed();
        rows << TableRow { int(l), cells };
    }
    return rows;
}

// Figures as the README writes them.

QString grouped(qint64 n)
{
    // The locale is fixed to English, so that the separator is a comma whatever the locale of the
    // machine that runs the test.
    return QLocale(QLocale::English).toString(n); // 100,000
}

// The largest unit that divides the size without a remainder is used, so nothing is rounded:
// 1048576 gives "1 MiB", 16384 gives "16 KiB" and 1500 gives "1500 bytes".
QString bytes(qint64 n)
{
    if (n % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(n / (1024 * 1024));
    if (n % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(n / 1024);
    return QStringLiteral("%1 bytes").arg(n);
}

// Written in the largest unit that fits exactly, tried from hours down: 3600000 gives "an hour",
// 7200000 "2 hours", 5400000 "90 minutes", 90000 "90 s" and 1500 "1500 ms". A constant changed by
// a little can thus change the unit that the README must use.
QString duration(qint64 ms)
{
    // Called only once ms is known to be a multiple of the unit, so the division is exact. A
    // single unit takes its article instead of the number 1.
    const auto of = [ms](qint64 unit, const char *one, const char *many) {
        return ms == unit ? QString::fromLatin1(one)
                          : QStringLiteral("%1 %2").arg(ms / unit).arg(QLatin1String(many));
    };
    if (ms % (60 * 60 * 1000) == 0)
        return of(60 * 60 * 1000, "an hour", "hours");
    if (ms % (60 * 1000) == 0)
        return of(60 * 1000, "a minute", "minutes");
    if (ms % 1000 == 0)
        return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// After "in any" or "in the last": "hour", "minute", "2 hours".
QString span(qint64 ms)
{
    // The article is cut from what duration() wrote: "an hour" becomes "hour" and "a minute"
    // becomes "minute", while "2 hours" or "90 s" has none and is returned as it is.
    QString d = duration(ms);
    if (d.startsWith(QLatin1String("an ")))
        return d.mid(3);
    if (d.startsWith(QLatin1String("a ")))
        return d.mid(2);
    return d;
}

// For figures that the README spells out: 7 gives "seven", 40 gives "forty" and 21 gives
// "twenty-one".
QString numberWord(int n)
{
    static const char *const ones[] = { "zero",    "one",     "two",       "three",    "four",
                                        "five",    "six",     "seven",     "eight",    "nine",
                                        "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                        "fifteen", "sixteen", "seventeen", "eighteen", "nineteen" };
    // The first two entries are there to make n / 10 the index; numbers below 20 have returned
    // before this table is read.
    static const char *const tens[] = { "",      "",      "twenty",  "thirty", "forty",
                                        "fifty", "sixty", "seventy", "eighty", "ninety" };
    // Numbers that the two tables do not reach are written in digits, which also keeps the indexes
    // below within bounds.
    if (n < 0 || n > 99)
        return QString::number(n);
    if (n < 20)
        return QString::fromLatin1(ones[n]);
    return QString::fromLatin1(tens[n / 10])
            + (n % 10 == 0 ? QString() : QLatin1Char('-') + QString::fromLatin1(ones[n % 10]));
}

// 16385th
QString ordinal(qint64 n)
{
    // The last digit picks the ending, except that 11, 12 and 13 keep "th" in every hundred: 21
    // gives "21st", 112 gives "112th", and 16385 ends in 5 and gives "16385th".
    const char *suffix = "th";
    if (n % 100 < 11 || n % 100 > 13)
        suffix = n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return QString::number(n) + QLatin1String(suffix);
}

QString ordinalWord(int n)
{
    static const char *const words[] = { "first", "second",  "third",  "fourth", "fifth",
                                         "sixth", "seventh", "eighth", "ninth",  "tenth" };
    // Words reach from 1 to 10, with words[n - 1] for n; anything else falls back to digits, so 11
    // gives "11th" and no index leaves the table.
    return n >= 1 && n <= 10 ? QString::fromLatin1(words[n - 1]) : ordinal(n);
}

// "21, HTTP 431", or the number alone for a refusal that goes out as 200.
QString refusedWith(ReplyCode::Code code)
{
    // The status is looked up by code and not written out in the rows, so moving a code to another
    // status changes the text expected in each row that refuses with it.
    const int status = ReplyCode::statusOf(code);
    return status == 200 ? QString::number(code)
                         : QStringLiteral("%1, HTTP %2").arg(int(code)).arg(status);
}

// The status as text, so that it can go into a phrase in one arg() call together with other
// strings.
QString status(ReplyCode::Code code)
{
    return QString::number(ReplyCode::statusOf(code));
}

// One row of the table as its three cells. They are compared with the README's trimmed cells as
// they stand, markup such as backticks included.
struct Limit
{
    // The key of the row: limits_data() names a test after it and limits() finds the README's row
    // by it, so it must be different in each row.
    QString limit;
    QString value;
    QString past;
};

// The README's table of limits as the constants make it, row by row.
QList<Limit> limitRows()
{
    using namespace ReplyCode;
    using L = TcpListener;
    using V = VerificationCodes;
    // Gives a size both ways, as in "16 KiB (16384 bytes)". A size that is no whole number of KiB
    // would come out in bytes twice.
    const auto withBytes = [](qint64 n) {
        return QStringLiteral("%1 (%2 bytes)").arg(bytes(n)).arg(n);
    };
    const auto characters = [](qint64 n) { return QStringLiteral("%1 characters").arg(n); };
    const QString pauses = QStringLiteral("its reading pauses");
    // The order here need not be the README's, since rows are matched by their first cell. Where a
    // row has several figures, its text is built from all of their constants, so that a change of
    // any one of them shows up in that row.
    return {
        { "request line and header lines", withBytes(RequestFraming::maxHeadBytes),
          refusedWith(HeadTooLarge) },
        { "body", withBytes(DevServer::maxBodyBytes), refusedWith(BodyTooLarge) },
        { "a chunked body's size lines, line ends and trailer lines",
          withBytes(RequestFraming::maxChunkFramingBytes), refusedWith(BodyTooLarge) },
        { "a request's head from its first byte, its body from the head's end",
          QStringLiteral("%1 (`--request-timeout`)").arg(duration(L::defaultRequestTimeoutMs)),
          refusedWith(RequestTimeout) },
        { "a connection between requests, or not reading its replies",
          QStringLiteral("%1 (`--idle-timeout`)").arg(duration(L::defaultIdleTimeoutMs)),
          "closed" },
        { "reading on after a refusal, before the close",
          QStringLiteral("%1, %2").arg(duration(L::drainMs), bytes(L::drainBytes)), "closed" },
        { "requests on one connection waiting for their replies", QString::number(L::maxUnanswered),
          pauses },
        { "replies on one connection waiting to be sent", bytes(L::maxUnsentBytes), pauses },
        { "a connection's bytes held besides the request being read",
          QStringLiteral("%1 (one read off the socket)").arg(bytes(L::readBufferBytes)), pauses },
        { "connections served at once",
          QStringLiteral("the open-file limit less %1 files (%2 for the server's own, %3 for "
                         "waiting connections), up to %4; %5 where no limit can be known "
                         "(`--max-connections`)")
                  .arg(L::reservedFiles + L::maxWaiting)
                  .arg(L::reservedFiles)
                  .arg(L::maxWaiting)
                  .arg(L::mostConnections)
                  .arg(L::fallbackMaxConnections),
          "one is closed to make room, or the new one waits" },
        { "connections waiting for a place at the cap", QString::number(L::maxWaiting),
          "accepting pauses" },
        { "the system's queue of connections not yet accepted", QString::number(L::listenBacklog),
          "up to the system" },
        { "connections accepted at a time", QString::number(L::acceptsPerTurn),
          "the connections are read, then accepting goes on" },
        // Whom the cap closes (TcpListener::makeRoom): a constant it gains gets its row here,
        // and its figures in the prose theirs below.
        { "at the cap, the slowest request that keeps its place",
          QStringLiteral("%1 bytes a second, after a start of %2")
                  .arg(L::minBytesPerSecond)
                  .arg(duration(L::evictionGraceMs)),
          "closed to make room" },
        { "user name", characters(DevServer::maxUserLength), refusedWith(TooLong) },
        { "e-mail address", characters(DevServer::maxEmailLength), refusedWith(TooLong) },
        { "password, and its confirmation",
          characters(DevServer::maxPasswordLength) + QStringLiteral(" each"),
          refusedWith(TooLong) },
        { "code", characters(DevServer::maxCodeLength), refusedWith(TooLong) },
        { "codes held",
          QStringLiteral("%1 addresses (`--max-codes`)").arg(grouped(V::defaultMaxCodes)),
          refusedWith(CodeTableFull) },
        { "code mails for one address",
          QStringLiteral("one per %1, a live code mailed again")
                  .arg(duration(V::reissueIntervalMs)),
          refusedWith(CodeTooSoon) },
        { "a code's life",
          QStringLiteral("%1, remembered for %2")
                  .arg(duration(V::lifetimeMs), duration(V::retentionMs)),
          QStringLiteral("%1, then %2").arg(int(CodeExpired)).arg(int(NoCode)) },
        { "wrong guesses at one code",
          QStringLiteral("%1, then it is discarded").arg(V::maxWrongGuesses), refusedWith(NoCode) },
        { "wrong guesses per mailbox (`+tag` taken off)",
          QStringLiteral("%1 in any %2").arg(V::wrongGuessBudget).arg(span(V::budgetWindowMs)),
          refusedWith(TooManyGuesses) },
        { "wrong guesses in all",
          QStringLiteral("%1 in any %2, %3 in any %4")
                  .arg(V::totalBudgetPerMinute)
                  .arg(span(V::minuteMs))
                  .arg(V::totalBudgetPerHour)
                  .arg(span(V::budgetWindowMs)),
          refusedWith(GuessBudgetSpent) },
        // No constant: a code is held while its key is made.
        { "keys made for one code", "one at a time", refusedWith(CodeUsed) },
        { "registrations waiting for or making keys",
          QStringLiteral("%1 per hashing thread (one thread per core)")
                  .arg(DevServer::pendingKeysPerThread),
          refusedWith(HashingBusy) },
    };
}

// Used twice: figures() demands that the phrase is in the README, and everyFigureIsChecked()
// counts the digits inside it as checked. A phrase should therefore be long enough to fit only the
// place it is meant for.
struct Figure
{
    // Used only in the name of the test row, to point at the constant to look up. A phrase may
    // draw on further constants that are not named here.
    const char *constant; // where the figure comes from
    // Looked for in Readme::text, where blanks are squeezed, so it is written with single spaces
    // and may run over a line end in the file. Bars and backticks in it are the README's own
    // markup.
    QString phrase; // what the README must say, made from it
};

// Every figure in the README's text that comes from a constant, in the words around it that
// tie it to that constant.
QList<Figure> figureRows()
{
    using namespace ReplyCode;
    using L = TcpListener;
    using V = VerificationCodes;
    const QString port = QString::number(DevServer::defaultPort);
    const QString head = bytes(RequestFraming::maxHeadBytes);
    const QString body = bytes(DevServer::maxBodyBytes);
    // The two timeouts are kept in milliseconds and the README gives these options in seconds, as
    // bare numbers, hence the division in place of duration().
    const QString idle = QString::number(L::defaultIdleTimeoutMs / 1000);
    const QString request = QString::number(L::defaultRequestTimeoutMs / 1000);
    const QString grace = duration(L::evictionGraceMs);
    const QString reissue = duration(V::reissueIntervalMs);
    const QString lifetime = duration(V::lifetimeMs);
    const QString retention = duration(V::retentionMs);
    const QString window = duration(V::budgetWindowMs);

    // What a guesser needs for a first win, on average, and his chance in a number of guesses:
    // the last guess at a code is the best, one in all codes less the wrong guesses before it.
    const qint64 oneIn = V::possibleCodes - (V::maxWrongGuesses - 1);
    // The chance in percent of at least one hit in so many guesses, as one less the chance that
    // all of them miss. With oneIn at 100 and 50 guesses it is 100 * (1 - 0.99^50), about 39.5.
    // Multiplying the single chance by the guesses instead would give 50, and more than 100 for
    // long runs.
    const auto chance = [oneIn](double guesses) {
        return 100 * (1 - std::pow(1 - 1.0 / double(oneIn), guesses));
    };
    // The tighter of the two budgets decides: the window's own, or the minute's times the minutes
    // in the window. With 600 for the window and 20 a minute over 60 minutes, 600 is less than
    // 1200 and holds; at 5 a minute it would be 300. The cast comes before the product so that it
    // is computed in 64 bits.
    const qint64 perHour =
            std::min<qint64>(V::totalBudgetPerHour,
                             qint64(V::totalBudgetPerMinute) * (V::budgetWindowMs / V::minuteMs));
    // The average number of guesses until a hit is oneIn, so this is the average time for it in
    // hours. It is a double because the phrases below round it in two ways, to hundreds of hours
    // and to whole days.
    const double hours = double(oneIn) / double(perHour);
    // A day is taken as 24 budgets, which holds while the budget window is one hour. A window of
    // another length needs this arithmetic, and that for the mailbox below, changed with it.
    const qint64 perDay = perHour * 24;
    // The same average for a single mailbox, in years. The conversion to double comes first, so
    // neither division truncates: 876000 guesses at 10 an hour are 87600 hours, and with 8760
    // hours in a year that makes 10 years.
    const double mailboxYears = double(oneIn) / V::wrongGuessBudget / (24 * 365);

    // A constant has one row for each place where the README states it, because the words around
    // the figure differ. The phrases are searched in the whole text and not per table, so cells of
    // the README's other tables can be given here too, with their bars.
    return {
        { "DevServer::defaultPort", QStringLiteral("port %1 by default").arg(port) },
        { "DevServer::defaultPort", QStringLiteral("127.0.0.1:%1").arg(port) },
        { "DevServer::defaultPort", QStringLiteral("tells which | `%1` |").arg(port) },
        { "DevServer::defaultPort", QStringLiteral("when port %1 is free").arg(port) },
        { "TcpListener::mostConnections",
          QStringLiteral("limit allows, up to %1 |").arg(L::mostConnections) },
        { "TcpListener::defaultIdleTimeoutMs",
          QStringLiteral("between requests | `%1` |").arg(idle) },
        { "TcpListener::defaultRequestTimeoutMs",
          QStringLiteral("from the head's end | `%1` |").arg(request) },
        { "VerificationCodes::defaultMaxCodes",
          QStringLiteral("held at once (below) | `%1` |").arg(V::defaultMaxCodes) },

        { "RequestFraming::maxHeadBytes",
          QStringLiteral("may be %1 (%2 bytes) at most")
                  .arg(head)
                  .arg(RequestFraming::maxHeadBytes) },
        { "RequestFraming::maxHeadBytes",
          QStringLiteral("refused with %1 (error %2) at its %3 byte")
                  .arg(status(HeadTooLarge))
                  .arg(int(HeadTooLarge))
                  .arg(ordinal(RequestFraming::maxHeadBytes + 1)) },
        { "DevServer::maxBodyBytes",
          QStringLiteral("a `Content-Length` over %1 is refused with %2 (error %3)")
                  .arg(body, status(BodyTooLarge))
                  .arg(int(BodyTooLarge)) },
        { "DevServer::maxBodyBytes",
          QStringLiteral("refused with %1 at the size line that would take its data past %2")
                  .arg(status(BodyTooLarge), body) },
        { "RequestFraming::maxChunkFramingBytes",
          QStringLiteral("trailer fields) passes %1")
                  .arg(bytes(RequestFraming::maxChunkFramingBytes)) },
        { "ReplyCode::BadRequest",
          QStringLiteral("these lines is refused (%1)").arg(status(BadRequest)) },
        { "ReplyCode::BadRequest",
          QStringLiteral("refused with %1 (error %2), at the line")
                  .arg(status(BadRequest))
                  .arg(int(BadRequest)) },
        { "ReplyCode::BadRequest",
          QStringLiteral("without `Host` is refused (%1)").arg(status(BadRequest)) },
        { "ReplyCode::BodyTooLarge",
          QStringLiteral("after its length (%1)").arg(status(BodyTooLarge)) },
        { "ReplyCode::UnknownPath",
          QStringLiteral("is no such path, %1)").arg(status(UnknownPath)) },
        { "ReplyCode::MethodNotAllowed",
          QStringLiteral("(`post` is answered %1)").arg(status(MethodNotAllowed)) },
        { "DevServer::maxBodyBytes",
          QStringLiteral("(%1 for a length over %2)").arg(status(BodyTooLarge), body) },
        { "ReplyCode::MethodNotAllowed",
          QStringLiteral("`Allow: POST` on %1").arg(status(MethodNotAllowed)) },
        { "TcpListener::defaultRequestTimeoutMs",
          QStringLiteral("`--request-timeout` seconds (%1) of its first byte").arg(request) },
        { "ReplyCode::RequestTimeout",
          QStringLiteral("refused with %1 (error %2)")
                  .arg(status(RequestTimeout))
                  .arg(int(RequestTimeout)) },
        { "TcpListener::defaultIdleTimeoutMs",
          QStringLiteral("`--idle-timeout` seconds (%1)").arg(idle) },
        { "TcpListener::drainMs", QStringLiteral("for %1 at most").arg(duration(L::drainMs)) },
        { "TcpListener::drainBytes",
          QStringLiteral("on the wire, undecrypted (%1, %2)")
                  .arg(bytes(L::drainBytes), duration(L::drainMs)) },
        { "TcpListener::drainBytes",
          QStringLiteral("(after %1 it stops reading and waits out the %2)")
                  .arg(bytes(L::drainBytes), duration(L::drainMs)) },
        { "TcpListener::maxUnanswered",
          QStringLiteral("fewer than %1 of them wait for their replies").arg(L::maxUnanswered) },
        { "TcpListener::maxUnsentBytes",
          QStringLiteral("less than %1 of replies wait").arg(bytes(L::maxUnsentBytes)) },
        { "TcpListener::readBufferBytes",
          QStringLiteral("at most %1 (one read off the socket)").arg(bytes(L::readBufferBytes)) },
        { "TcpListener::readBufferBytes",
          QStringLiteral("each once (%1 at most) before it comes back to the others")
                  .arg(bytes(L::readBufferBytes)) },
        { "TcpListener::mostConnections",
          QStringLiteral("up to %1: at start").arg(L::mostConnections) },
        { "TcpListener::reservedFiles",
          QStringLiteral("keeps %1 files free of connections (%2 for its own, %3 for waiting "
                         "connections)")
                  .arg(L::reservedFiles + L::maxWaiting)
                  .arg(L::reservedFiles)
                  .arg(L::maxWaiting) },
        { "TcpListener::fallbackMaxConnections",
          QStringLiteral("where no limit can be known, %1").arg(L::fallbackMaxConnections) },
        // Whom the cap closes (TcpListener::makeRoom); a constant it gains has its figures here.
        { "TcpListener::minBytesPerSecond",
          QStringLiteral("the server waits for, %1 bytes a second").arg(L::minBytesPerSecond) },
        { "TcpListener::evictionGraceMs",
          QStringLiteral("nothing for %1 after its connect").arg(grace) },
        { "TcpListener::evictionGraceMs",
          QStringLiteral("it has %1 and then %2 ms for every byte it has sent (an average of %3 "
                         "bytes a second from that first byte, with a start of %1)")
                  .arg(grace)
                  .arg(1000.0 / L::minBytesPerSecond)
                  .arg(L::minBytesPerSecond) },
        { "TcpListener::maxWaiting",
          QStringLiteral("for a place (%1 at most)").arg(L::maxWaiting) },
        { "TcpListener::listenBacklog",
          QStringLiteral("the system's queue (%1)").arg(L::listenBacklog) },
        { "TcpListener::acceptsPerTurn",
          QStringLiteral("accepts %1 connections at a time").arg(L::acceptsPerTurn) },

        { "ReplyCode::Ok", QStringLiteral("member is `%1` on success").arg(int(Ok)) },
        { "ReplyCode::Ok", QStringLiteral("{\"error\": %1, \"email\"").arg(int(Ok)) },
        { "VerificationCodes::codeDigits",
          QStringLiteral("The code has %1 digits").arg(numberWord(V::codeDigits)) },
        { "VerificationCodes::lifetimeMs", QStringLiteral("is valid for %1").arg(lifetime) },
        { "VerificationCodes::reissueIntervalMs",
          QStringLiteral("at most every %1 per address").arg(reissue) },
        { "VerificationCodes::reissueIntervalMs",
          QStringLiteral("sooner than %1 after").arg(reissue) },
        { "VerificationCodes::maxWrongGuesses",
          QStringLiteral("the %1 wrong guess discards it").arg(ordinalWord(V::maxWrongGuesses)) },
        { "VerificationCodes::retentionMs",
          QStringLiteral("remembered for %1 (it is answered").arg(retention) },
        { "VerificationCodes::defaultMaxCodes",
          QStringLiteral("at most %1 addresses at once").arg(grouped(V::defaultMaxCodes)) },
        { "VerificationCodes::lifetimeMs",
          QStringLiteral("have expired, %1 at most").arg(lifetime) },
        { "VerificationCodes::wrongGuessBudget",
          QStringLiteral("A mailbox has %1 of them in any %2")
                  .arg(V::wrongGuessBudget)
                  .arg(span(V::budgetWindowMs)) },
        { "VerificationCodes::wrongGuessBudget",
          QStringLiteral("has had %1 wrong guesses in the last %2")
                  .arg(V::wrongGuessBudget)
                  .arg(span(V::budgetWindowMs)) },
        { "VerificationCodes::budgetWindowMs",
          QStringLiteral("guesses is %1 old; %1 after the last one all %2 are back")
                  .arg(window)
                  .arg(V::wrongGuessBudget) },
        { "VerificationCodes::totalBudgetPerMinute",
          QStringLiteral("together have %1 wrong guesses in any %2 and %3 in any %4")
                  .arg(V::totalBudgetPerMinute)
                  .arg(span(V::minuteMs))
                  .arg(V::totalBudgetPerHour)
                  .arg(span(V::budgetWindowMs)) },
        { "VerificationCodes::minuteMs",
          QStringLiteral("is %1 (or %2) old").arg(duration(V::minuteMs), window) },
        { "VerificationCodes::totalBudgetPerMinute",
          QStringLiteral("that is %1 mistyped codes within one %2, or %3 in one %4")
                  .arg(numberWord(V::totalBudgetPerMinute), span(V::minuteMs))
                  .arg(V::totalBudgetPerHour)
                  .arg(span(V::budgetWindowMs)) },

        { "VerificationCodes::possibleCodes",
          QStringLiteral("one chance in %1 of being right").arg(grouped(oneIn)) },
        { "VerificationCodes::maxWrongGuesses",
          QStringLiteral("(at most %1 distinct guesses go to one code of %2)")
                  .arg(numberWord(V::maxWrongGuesses),
                       V::possibleCodes == 1000000 ? QStringLiteral("a million")
                                                   : grouped(V::possibleCodes)) },
        { "VerificationCodes::codeDigits",
          QStringLiteral("about 10^%1 guesses on average").arg(V::codeDigits) },
        { "VerificationCodes::maxWrongGuesses",
          QStringLiteral("at least %1 code requests")
                  .arg(grouped(V::possibleCodes / V::maxWrongGuesses)) },
        { "VerificationCodes::totalBudgetPerHour",
          QStringLiteral("lets through %1 an hour").arg(perHour) },
        { "VerificationCodes::totalBudgetPerHour",
          QStringLiteral("about %1 hours, or %2 days")
                  .arg(grouped(std::llround(hours / 100) * 100))
                  .arg(std::llround(hours / 24)) },
        { "VerificationCodes::totalBudgetPerHour",
          QStringLiteral("(%1 guesses) wins with a chance of about %2 %")
                  .arg(grouped(perDay))
                  .arg(chance(double(perDay)), 0, 'f', 2) },
        { "VerificationCodes::totalBudgetPerHour",
          QStringLiteral("a week (%1) about %2 %")
                  .arg(grouped(perDay * 7))
                  .arg(chance(double(perDay * 7)), 0, 'f', 0) },
        { "VerificationCodes::totalBudgetPerHour",
          QStringLiteral("a year about %1 %").arg(chance(double(perDay * 365)), 0, 'f', 0) },
        { "VerificationCodes::wrongGuessBudget",
          QStringLiteral("stays at %1 guesses an hour: about %2 years")
                  .arg(V::wrongGuessBudget)
                  .arg(mailboxYears, 0, 'f', 1) },
        { "VerificationCodes::wrongGuessBudget",
          QStringLiteral("a year's guessing winning with a chance of about %1 %")
                  .arg(chance(double(V::wrongGuessBudget) * 24 * 365), 0, 'f', 1) },
        { "VerificationCodes::totalBudgetPerHour",
          QStringLiteral("and %1 wrong guesses a minute keep the hourly part spent")
                  .arg(numberWord(int(perHour / 60))) },

        { "AccountStore::saltBytes",
          QStringLiteral("a random %1-byte salt").arg(AccountStore::saltBytes) },
        { "AccountStore::pbkdf2Iterations",
          QStringLiteral("with %1 iterations").arg(AccountStore::pbkdf2Iterations) },
        { "AccountStore::keyBytes",
          QStringLiteral("and %1 bytes of output").arg(AccountStore::keyBytes) },
        { "DevServer::pendingKeysPerThread",
          QStringLiteral("At most %1 registrations per hashing thread (%2 on a 15-core machine")
                  .arg(DevServer::pendingKeysPerThread)
                  .arg(DevServer::pendingKeysPerThread * 15) },
        { "ReplyCode::HashingBusy",
          QStringLiteral("with HTTP %1 and error %2")
                  .arg(status(HashingBusy))
                  .arg(int(HashingBusy)) },

        { "ReplyCode::TooLong", QStringLiteral("come with HTTP status %1").arg(status(TooLong)) },
        { "ReplyCode::TooLong",
          QStringLiteral("its HTTP status when that is not %1").arg(status(TooLong)) },
        { "ReplyCode::HashingBusy",
          QStringLiteral("hashing queue (%1) says nothing about the request and comes with %2")
                  .arg(int(HashingBusy))
                  .arg(status(HashingBusy)) },
        { "DevServer::maxUserLength",
          QStringLiteral("user name %1 characters, e-mail address %2, password and confirmation "
                         "%3 each, code %4 (counted in")
                  .arg(DevServer::maxUserLength)
                  .arg(DevServer::maxEmailLength)
                  .arg(DevServer::maxPasswordLength)
                  .arg(DevServer::maxCodeLength) },
        { "DevServer::maxBodyBytes",
          QStringLiteral("body %1 (%2 bytes).").arg(body).arg(DevServer::maxBodyBytes) },

        // The meanings of the codes, which ReplyCode::table holds in the README's words.
        { "VerificationCodes::maxWrongGuesses",
          QStringLiteral("the %1 wrong guess discarded it").arg(ordinalWord(V::maxWrongGuesses)) },
        { "VerificationCodes::retentionMs", QStringLiteral("or it is over %1 old").arg(retention) },
        { "VerificationCodes::lifetimeMs",
          QStringLiteral("more than %1 (and less than %2) old").arg(lifetime, retention) },
        { "DevServer::maxBodyBytes", QStringLiteral("the body is larger than %1 (its").arg(body) },
        { "VerificationCodes::reissueIntervalMs",
          QStringLiteral("handed out less than %1 ago").arg(reissue) },
        { "VerificationCodes::wrongGuessBudget",
          QStringLiteral("has had %1 wrong codes in the last %2")
                  .arg(V::wrongGuessBudget)
                  .arg(span(V::budgetWindowMs)) },
        { "RequestFraming::maxHeadBytes", QStringLiteral("headers are larger than %1").arg(head) },
        { "VerificationCodes::totalBudgetPerMinute",
          QStringLiteral("have had %1 wrong codes in the last %2 or %3 in the last %4")
                  .arg(V::totalBudgetPerMinute)
                  .arg(span(V::minuteMs))
                  .arg(V::totalBudgetPerHour)
                  .arg(span(V::budgetWindowMs)) },
        { "VerificationCodes::reissueIntervalMs",
          QStringLiteral("for the %1 (%2)").arg(reissue).arg(int(CodeTooSoon)) },
    };
}

// An exception to the rule that figures are checked. Each entry must still match something, or
// everyFigureIsChecked() asks for it to be dropped.
struct Unchecked
{
    // A regular expression run over the squeezed text, so one plain space in it also matches a
    // line end in the file. All that it matches is exempt, so it should be no wider than the
    // figure needs.
    const char *pattern;
    // Printed when the pattern no longer matches anything, to tell the reader what had been
    // exempt.
    const char *why;
};

// Figures in the README that come from no constant of the code's.
const Unchecked unchecked[] = {
    { R"(127\.0\.0\.1)", "the loopback address" },
    { R"(HTTP/\d\.\d)", "HTTP versions" },
    { R"(RFC 911[02](, \d\.\d)?)", "RFCs" },
    { R"(Debian 12|`qt6-base-dev`|`libqt6sql6-sqlite`|sqlite3 |PBKDF2-HMAC-SHA256|UTF-(8|16))",
      "names" },
    { R"(042917|victim\+1@|%65)", "examples" },
    { R"(status [12]\b)", "the exit statuses, which tst_devserver_program checks on the program" },
    { R"(mode \d{4}|\(0600\)|may be 0644|chmod 600|install -m 600|uid \d+)",
      "modes and a user in the account file's refusals, which tst_devserver_storage checks" },
    { R"(`0` picks a free one)", "the system's choice of port" },
    { R"(100[- ][Cc]ontinue)", "HTTP's interim reply" },
    { R"(has \d+ lines|had \d+, besides|\(`tlstransport`\) \d+ more)",
      "the connection layer's size, counted when it changed" },
    { R"(TLS 1\.[0-3](?:(?:,| and) 1\.[0-3])*|`http/1\.1`|`h2`|8443|P-256|RSA 2048|ChaCha20-Poly1305|)"
      R"(OpenSSL 3\.0)",
      "TLS's versions, names and the example's port" },
    { R"(16 KiB of data, some 18 KiB with its framing)", "TLS's largest record" },
    { R"(x509|-days 30|IP:127\.0\.0\.0/255\.0\.0\.0)", "the walkthrough's certificates" },
    { R"(some \d+ MB|some \d+ ms of one core|[\d,]+ guesses a second)", "measurements" },
    { R"(3 to 3\.5 ms of CPU|2\.9 ms with|3\.5 with|`s_server` 3\.0|some 22 KB|4 KB over HTTP|)"
      R"(1,000 idle|7 KB of it|6 MB sent|0\.2 MB larger)",
      "measurements of HTTPS" },
};

// A mention of codes by number, "error 18" or "(5, 6)", "(25, 20, then 9 to 12; ...)": each must
// be a code. Where other figures stand in parentheses, their rows above claim them first.
const char *const codeMentions[] = {
    R"(\berror (\d+))",
    R"(\((\d+(?:(?:, then |, | to )\d+)*)(?:;[^)]*)?\))",
};

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is no test of its own:
// it fills the table for the slot of the same name, which then runs once for each row, so one
// stale row does not hide the others.
class tst_DevServerReadme : public QObject
{
    Q_OBJECT

private slots:
    void errorCodes_data();
    void errorCodes();
    void limits_data();
    void limits();
    void figures_data();
    void figures();
    // Has no data function, and so runs once over the whole text and collects what it finds.
    void everyFigureIsChecked();
};

void tst_DevServerReadme::errorCodes_data()
{
    // The name and the type must agree with the QFETCH in errorCodes(), which looks the column up
    // at run time.
    QTest::addColumn<int>("row");
    // The longer of the two tables sets the number of tests, so that a surplus row on either side
    // gets one and fails. With 20 codes and 21 rows in the README, row 20 is tested and found to
    // be missing from ReplyCode::table.
    const qsizetype rows = std::max<qsizetype>(tableUnder(errorTableHead).size(), ReplyCode::Count);
    for (int n = 0; n < rows; ++n)
        QTest::newRow(qPrintable(QStringLiteral("error %1").arg(n))) << n;
}

// The README's error table is ReplyCode::table: the same numbers in the same order, each with
// the same HTTP status and meaning.
void tst_DevServerReadme::errorCodes()
{
    QFETCH(int, row);
    // A failed QVERIFY2 or QFAIL returns from the function, so each check below may rely on those
    // above it.
    QVERIFY2(readme().error.isEmpty(), qPrintable(readme().error));
    const QList<TableRow> rows = tableUnder(errorTableHead);
    QVERIFY2(!rows.isEmpty(),
             qPrintable(QStringLiteral("devserver/README.md has no table under \"%1\"")
                                .arg(errorTableHead)));
    // The row number is below the larger of the two sizes, so when it is past the codes it must be
    // within the README's rows, and rows.at(row) is valid here.
    if (row >= ReplyCode::Count)
        QFAIL(qPrintable(QStringLiteral("devserver/README.md, line %1: \"%2\" is a row that "
                                        "ReplyCode::table does not have")
                                 .arg(rows.at(row).line + 1)
                                 .arg(readme().lines.at(rows.at(row).line))));
    // The check above has made sure that row is an index into the table.
    const ReplyCode::Row &code = ReplyCode::table[row];
    const QString meaning = QString::fromUtf8(code.meaning);
    // The opposite case: the code exists but the README's table ended before it. Past this point
    // the row exists on both sides.
    if (row >= rows.size())
        QFAIL(qPrintable(QStringLiteral("error %1 (HTTP %2, \"%3\") has no row in the table of "
                                        "devserver/README.md")
                                 .arg(row)
                                 .arg(code.status)
                                 .arg(meaning)));
    const TableRow &r = rows.at(row);
    const QString where = QStringLiteral("devserver/README.md, line %1: ").arg(r.line + 1);
    // Must come before the cells are read by index. It also catches a meaning with a bar in it,
    // which tableUnder() splits into a fourth cell.
    QVERIFY2(r.cells.size() == 3, qPrintable(where + QStringLiteral("not three cells")));
    // Tells a row out of order from one with a wrong status or meaning. A row left out in the
    // middle fails from there on, as each later row then stands one place too early.
    QVERIFY2(r.cells.at(0) == QString::number(row),
             qPrintable(where
                        + QStringLiteral("error %1 stands where error %2 should")
                                  .arg(r.cells.at(0))
                                  .arg(row)));
    QVERIFY2(r.cells.at(1) == QString::number(code.status),
             qPrintable(where
                        + QStringLiteral("error %1 goes out with HTTP %2, not %3")
                                  .arg(row)
                                  .arg(code.status)
                                  .arg(r.cells.at(1))));
    // The meaning must match word for word. In the message both texts go into one arg() call, so a
    // percent sign with a digit in the first would not be taken for a place to fill.
    QVERIFY2(r.cells.at(2) == meaning,
             qPrintable(where
                        + QStringLiteral("error %1 means \"%2\" in ReplyCode::table, not \"%3\"")
                                  .arg(row)
                                  .arg(meaning, r.cells.at(2))));
}

void tst_DevServerReadme::limits_data()
{
    QTest::addColumn<QString>("limit");
    // Keeps the names that the constants give, to find the README's rows that have no counterpart
    // among them.
    QStringList names;
    for (const Limit &l : limitRows()) {
        names << l.limit;
        QTest::newRow(qPrintable(l.limit)) << l.limit;
    }
    // Limits that only the README has get a test too, which is bound to fail in limits(). The
    // prefix is only in the test's name; the value passed is the bare first cell, by which the row
    // is found again.
    for (const TableRow &r : tableUnder(limitTableHead)) {
        if (!names.contains(r.cells.constFirst()))
            QTest::newRow(qPrintable(QStringLiteral("README: ") + r.cells.constFirst()))
                    << r.cells.constFirst();
    }
}

// The README's table of limits has one row for each limit, as the constants make it, and no
// other.
void tst_DevServerReadme::limits()
{
    QFETCH(QString, limit);
    QVERIFY2(readme().error.isEmpty(), qPrintable(readme().error));
    const QList<Limit> expected = limitRows();
    const QList<TableRow> rows = tableUnder(limitTableHead);
    QVERIFY2(!rows.isEmpty(),
             qPrintable(QStringLiteral("devserver/README.md has no table under \"%1\"")
                                .arg(limitTableHead)));
    // All rows of that name are gathered and not just the first, so that a limit listed twice is
    // noticed.
    QList<TableRow> found;
    std::copy_if(rows.cbegin(), rows.cend(), std::back_inserter(found),
                 [&limit](const TableRow &r) { return r.cells.constFirst() == limit; });
    const auto want = std::find_if(expected.cbegin(), expected.cend(),
                                   [&limit](const Limit &l) { return l.limit == limit; });
    // A name without a constant can only have come from the README's own rows in limits_data(), so
    // found holds at least one row and its first can be read.
    if (want == expected.cend())
        QFAIL(qPrintable(QStringLiteral("devserver/README.md, line %1: \"%2\" is a limit that "
                                        "no constant backs: give it its row here")
                                 .arg(found.constFirst().line + 1)
                                 .arg(readme().lines.at(found.constFirst().line))));
    // The row as it should stand in the README, to be copied from the failure message. The three
    // texts go in with a single arg() call, so nothing in one of them is taken for a place to
    // fill.
    const QString wanted =
            QStringLiteral("| %1 | %2 | %3 |").arg(want->limit, want->value, want->past);
    // None means that the row is missing or its first cell was reworded; more than one means that
    // it is repeated.
    QVERIFY2(found.size() == 1,
             qPrintable(QStringLiteral("devserver/README.md's table of limits should have one "
                                       "row \"%1\", and has %2")
                                .arg(wanted)
                                .arg(found.size())));
    const TableRow &r = found.constFirst();
    // The lists are compared whole, so a cell too many or too few fails as well as a wrong one.
    QVERIFY2(r.cells == QStringList({ want->limit, want->value, want->past }),
             qPrintable(QStringLiteral("devserver/README.md, line %1:\n    \"%2\"\n  the code "
                                       "makes it\n    \"%3\"")
                                .arg(r.line + 1)
                                .arg(readme().lines.at(r.line), wanted)));
}

void tst_DevServerReadme::figures_data()
{
    QTest::addColumn<QString>("phrase");
    // The name carries both the constant and the phrase, so the list of failures alone shows what
    // to change.
    for (const Figure &f : figureRows())
        QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(f.constant), f.phrase)))
                << f.phrase;
}

// Each figure that comes from a constant is in the README as the constant makes it.
void tst_DevServerReadme::figures()
{
    QFETCH(QString, phrase);
    QVERIFY2(readme().error.isEmpty(), qPrintable(readme().error));
    // One occurrence is enough here, and letter case counts. A second place that still has an old
    // figure is left to everyFigureIsChecked(), where it stays uncovered.
    QVERIFY2(readme().text.contains(phrase),
             qPrintable(QStringLiteral("devserver/README.md does not say \"%1\": its figure there "
                                       "is stale, or its words changed (then change them here "
                                       "too)")
                                .arg(phrase)));
}

// Every figure in the README is checked: it is in a table compared above, in a phrase made from
// its constant, a mention of a code, or one of those that come from no constant. A figure added
// or left stale elsewhere fails here, with its line.
void tst_DevServerReadme::everyFigureIsChecked()
{
    const Readme &r = readme();
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    // One flag for each character of the squeezed text, by the same index as lineOf and columnOf.
    // The steps below only ever set flags, and what is left at the end is reported.
    QList<bool> covered(r.text.size(), false);
    // Collected and not failed at once, so that one run names all the stale places.
    QStringList problems;
    // Marks size characters from the position given. There is no bounds check: the callers pass
    // only positions and lengths that a search in r.text returned.
    const auto cover = [&](qsizetype from, qsizetype size) {
        std::fill(covered.begin() + from, covered.begin() + from + size, true);
    };

    // The tables compared above: the limits whole, the codes' numbers and statuses (their
    // meanings hold figures of the constants').
    for (const TableRow &row : tableUnder(limitTableHead)) {
        // Covering the line whole is enough because limits() compares all the cells of these rows.
        // Flags already set are kept.
        for (qsizetype i = 0; i < r.text.size(); ++i)
            covered[i] = covered[i] || r.lineOf.at(i) == row.line;
    }
    for (const TableRow &row : tableUnder(errorTableHead)) {
        const QString &line = r.lines.at(row.line);
        // The column of the third bar, where the meaning starts. In "| 5 | 413 | too large |" the
        // bars are at 0, 4 and 10, so columns 0 to 9 are covered. In a row without a third bar
        // nothing is, and its figures are reported below.
        const qsizetype meaningAt =
                line.indexOf(QLatin1Char('|'), line.indexOf(QLatin1Char('|'), 1) + 1);
        // The bar was found in the raw line, so it is compared with columnOf; the index into the
        // squeezed text would be off wherever blanks had been dropped.
        for (qsizetype i = 0; i < r.text.size(); ++i)
            covered[i] = covered[i] || (r.lineOf.at(i) == row.line && r.columnOf.at(i) < meaningAt);
    }
    for (const Figure &f : figureRows()) {
        // Each occurrence is covered, not only the first. The phrase has the constant's present
        // value, so a copy with an old value does not match and its digits stay open.
        for (qsizetype at = r.text.indexOf(f.phrase); at >= 0;
             at = r.text.indexOf(f.phrase, at + 1))
            cover(at, f.phrase.size());
    }
    // These patterns and the phrases above must be done before the mentions of codes below, which
    // leave alone whatever is already covered.
    for (const Unchecked &u : unchecked) {
        const QRegularExpression pattern(QString::fromLatin1(u.pattern));
        bool found = false;
        for (auto it = pattern.globalMatch(r.text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            cover(m.capturedStart(), m.capturedLength());
            found = true;
        }
        // Keeps the list of exceptions from outliving the text it was written for, when it might
        // later let a new figure through.
        if (!found)
            problems << QStringLiteral("nothing in it is %1 any more (%2): drop the pattern")
                                .arg(QLatin1String(u.why), QLatin1String(u.pattern));
    }
    for (const char *mention : codeMentions) {
        const QRegularExpression pattern(QString::fromLatin1(mention));
        for (auto it = pattern.globalMatch(r.text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // A number in parentheses that a phrase or a pattern has claimed is not a code, such
            // as the length of the system's queue. One covered character among the numbers is
            // enough to pass over the whole mention.
            if (std::any_of(covered.begin() + m.capturedStart(1),
                            covered.begin() + m.capturedEnd(1), [](bool c) { return c; }))
                continue;
            static const QRegularExpression number(QStringLiteral("\\d+"));
            // Each number written in the mention is looked up. Of a range only the two ends are:
            // "(25, 20, then 9 to 12)" checks 25, 20, 9 and 12.
            for (auto n = number.globalMatch(m.captured(1)); n.hasNext();) {
                if (!ReplyCode::isCode(n.next().captured().toInt()))
                    problems << QStringLiteral("line %1: \"%2\" names a code that ReplyCode::table "
                                               "does not have")
                                        .arg(r.lineOf.at(m.capturedStart()) + 1)
                                        .arg(m.captured());
            }
            // Covered even when a number in it is no code, since that has just been reported and
            // would otherwise be listed again as an unchecked figure.
            cover(m.capturedStart(), m.capturedLength());
        }
    }

    // No line has this number, so a figure on the first line is reported too.
    int lastLine = -1;
    for (qsizetype i = 0; i < r.text.size(); ++i) {
        // Only digits are looked for, so a number in words is not noticed here; figures() checks
        // those that have a phrase. Line numbers never go down along the text, so remembering the
        // last one reported is enough to list each line once.
        if (!r.text.at(i).isDigit() || covered.at(i) || r.lineOf.at(i) == lastLine)
            continue;
        lastLine = r.lineOf.at(i);
        problems << QStringLiteral("line %1: a figure that nothing checks: \"%2\"")
                            .arg(lastLine + 1)
                            .arg(r.lines.at(lastLine).trimmed());
    }
    // Passes only when all the steps above found nothing to report; otherwise the message has one
    // problem to a line, with line numbers as an editor shows them.
    QVERIFY2(problems.isEmpty(),
             qPrintable(QStringLiteral("devserver/README.md:\n  ") + problems.join("\n  ")));
}

// The test class with its Q_OBJECT is defined in this source file and not in a header, so the code
// that moc makes for it has to be included here, after the class.
VELMORA_TEST_GUILESS_MAIN(tst_DevServerReadme)
#include "tst_devserver_readme.moc"
