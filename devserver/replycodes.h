#pragma once

#include <iterator>

// The "error" member of every reply, the HTTP status it goes out with, and what it means: the
// protocol's one table of codes. The server's replies take their status from it, the fuzzers and
// tests read it, and tst_devserver_readme compares it with the error table of
// devserver/README.md, row by row. The numbers are part of the wire format: never reuse or
// renumber one. A new code is an enumerator just before Count, its row at the end of the table,
// and its row at the end of the README's.
namespace ReplyCode {
enum Code : int {
    Ok = 0,
    BadJson = 1,
    BadMember = 2,
    TooLong = 3,
    BadEmail = 4,
    EmptyUser = 5,
    BadUserCharacters = 6,
    EmptyPassword = 7,
    PasswordMismatch = 8,
    NoCode = 9,
    WrongCode = 10,
    CodeExpired = 11,
    CodeUsed = 12,
    UserTaken = 13,
    EmailTaken = 14,
    BodyTooLarge = 15,
    UnknownPath = 16,
    MethodNotAllowed = 17,
    StorageFailure = 18,
    CodeTooSoon = 19,
    TooManyGuesses = 20,
    HeadTooLarge = 21,
    RequestTimeout = 22,
    HashingBusy = 23,
    CodeTableFull = 24,
    GuessBudgetSpent = 25,
    BadRequest = 26,
    Count // not a code: how many there are, so it stays last
};

struct Row
{
    Code code;
    int status; // HTTP
    const char *meaning; // in devserver/README.md's words
};

// A refusal of what a well-formed request holds goes out as 200: the client treats any HTTP
// error status as a network failure and would not show the refusal as such.
inline constexpr Row table[] = {
    { Ok, 200, "success" },
    { BadJson, 400, "the body is not a JSON object" },
    { BadMember, 400, "a member is missing, is not a string, or is not valid Unicode" },
    { TooLong, 200, "a member is longer than its limit" },
    { BadEmail, 200, "the e-mail address is not one valid address" },
    { EmptyUser, 200, "the user name is empty (or only spaces)" },
    { BadUserCharacters, 200, "the user name contains control characters or line breaks" },
    { EmptyPassword, 200, "the password is empty" },
    { PasswordMismatch, 200, "the password and its confirmation differ" },
    { NoCode, 200,
      "no code is known for this address: none was asked for, the fifth wrong guess discarded "
      "it, or it is over an hour old" },
    { WrongCode, 200, "the code is wrong" },
    { CodeExpired, 200, "the code is more than 5 minutes (and less than an hour) old" },
    { CodeUsed, 200,
      "the code was already used for a registration, or a registration with it is being made" },
    { UserTaken, 200, "the user name is already registered" },
    { EmailTaken, 200, "the e-mail address is already registered" },
    { BodyTooLarge, 413, "the body is larger than 16 KiB (its `Content-Length`, or its chunks)" },
    { UnknownPath, 404, "no such path" },
    { MethodNotAllowed, 405, "the path takes only `POST` (the reply says `Allow: POST`)" },
    { StorageFailure, 500, "the account file could not be read or written" },
    { CodeTooSoon, 200, "a code for this address was handed out less than 30 s ago" },
    { TooManyGuesses, 200,
      "the address's mailbox (the address without a `+tag`) has had 10 wrong codes in the last "
      "hour" },
    { HeadTooLarge, 431, "the request line and headers are larger than 16 KiB" },
    { RequestTimeout, 408,
      "the head did not come within the request time-out of its first byte, or the body within "
      "it of the head's end" },
    { HashingBusy, 503, "too many registrations are waiting for their keys; try again shortly" },
    { CodeTableFull, 200,
      "codes are held for as many addresses as allowed (`--max-codes`), none of them spent or "
      "expired" },
    { GuessBudgetSpent, 200,
      "all addresses together have had 20 wrong codes in the last minute or 120 in the last "
      "hour" },
    { BadRequest, 400,
      "the request is not well-formed HTTP/1.1: its request line, a header line, its length, its "
      "transfer coding or a chunk" },
};

static_assert(std::size(table) == Count,
              "every code needs its row in ReplyCode::table, and every row its code");

constexpr bool rowsInOrder()
{
    for (size_t i = 0; i < std::size(table); ++i) {
        if (table[i].code != int(i))
            return false;
    }
    return true;
}
static_assert(rowsInOrder(), "ReplyCode::table holds the codes in the order of their numbers");

constexpr bool isCode(int number)
{
    return number >= 0 && number < Count;
}

constexpr int statusOf(Code code)
{
    return table[code].status;
}
} // namespace ReplyCode
