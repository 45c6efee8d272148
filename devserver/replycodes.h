#pragma once

// The "error" member of every reply. The numbers are part of the wire format: never reuse or
// renumber one, only append.
namespace ReplyCode {
enum Code : int {
    Ok = 0,
    BadJson = 1, // body is not a JSON object
    BadMember = 2, // a member is missing, not a string or not valid Unicode
    TooLong = 3, // a member is longer than its limit
    BadEmail = 4,
    EmptyUser = 5,
    BadUserCharacters = 6, // control characters in the user name
    EmptyPassword = 7,
    PasswordMismatch = 8,
    NoCode = 9, // no code requested for the address, or discarded after five wrong guesses
    WrongCode = 10,
    CodeExpired = 11,
    CodeUsed = 12,
    UserTaken = 13,
    EmailTaken = 14,
    BodyTooLarge = 15,
    UnknownPath = 16,
    MethodNotAllowed = 17,
    StorageFailure = 18,
    CodeTooSoon = 19, // a code for the address was handed out less than 30 s ago
    TooManyGuesses = 20, // the address spent its hour's budget of wrong guesses
    HeadTooLarge = 21, // the request line and headers are larger than 16 KiB
    RequestTimeout = 22, // the head or the body did not arrive in time
    HashingBusy = 23, // HTTP 503: the queue of keys to derive is full
    CodeTableFull = 24, // as many codes are held as may be, none of them spent or expired
    GuessBudgetSpent = 25, // all addresses together spent a budget of wrong guesses
    BadRequest = 26, // not a request the server can frame (HTTP/1.x, lengths, chunks)
    Last = BadRequest, // the highest number in use
};
} // namespace ReplyCode
