/*
 * Turns HTTP requests into two operations, issuing an e-mail code and registering an account with
 * it, each answered with a JSON body and a matching status. A request from the listener goes
 * through serve() and handleUntilKey(), which either replies at once or yields a Registration
 * whose key still has to be derived. serve() derives that key on the hashing pool and stores the
 * row on the store's writer thread; handle() takes the same steps while its caller waits. Both end
 * in finishRegistration(), which undoes the pending count and code reservation made by
 * registerUser(). Those two pieces of state belong to the server's own thread, so results from
 * other threads are brought back to it first.
 */
#include "devserver.h"

#include "replycodes.h"
#include "requestframing.h"
#include "tcplistener.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// Milliseconds since this call, not time of day, so a change to the system clock neither ages nor
// revives a code.
VerificationCodes::Clock monotonicClock()
{
    QElapsedTimer timer;
    timer.start();
    // The lambda holds its own copy of the started timer, so the clock outlives this function and
    // counts from the same start.
    return [timer]() { return timer.elapsed(); };
}

// Every refusal, with its code's HTTP status.
DevServer::Reply refusal(ReplyCode::Code code, const QString &message)
{
    // The HTTP status is derived from the code, so the two cannot disagree between one refusal and
    // another.
    return { ReplyCode::statusOf(code), TcpListener::refusalBody(code, message) };
}

// A request carried out, with what it acted on.
DevServer::Reply success(QJsonObject members)
{
    // insert() replaces a member of the same name, so "error" carries the Ok code whatever the
    // caller passed.
    members.insert(QStringLiteral("error"), int(ReplyCode::Ok));
    return { ReplyCode::statusOf(ReplyCode::Ok), members };
}

// A JSON member that must be present, with the longest value accepted for it.
struct Member
{
    const char *name;
    // In UTF-16 units, as QString counts: a character outside the basic plane, such as an emoji,
    // uses up two.
    qsizetype maxLength;
};

// The named members as strings, or the refusal for the first one that is missing, not a string,
// not valid Unicode or too long.
std::optional<DevServer::Reply> checkMembers(const QJsonObject &json,
                                             std::initializer_list<Member> members)
{
    // Checked in the order listed, so with several bad members the first one decides the reply. An
    // absent member reads as undefined and a JSON null as null; neither is a string, so both are
    // BadMember.
    for (const Member &m : members) {
        const QString name = QString::fromLatin1(m.name);
        const QJsonValue value = json.value(name);
        if (!value.isString())
            return refusal(ReplyCode::BadMember,
                           QStringLiteral("\"%1\" must be present and a string").arg(name));
        // A lone surrogate would be stored altered, and two such passwords could share a key.
        if (!value.toString().isValidUtf16())
            return refusal(ReplyCode::BadMember,
                           QStringLiteral("\"%1\" is not valid Unicode").arg(name));
        // Measured before any trimming, so surrounding spaces count. A value exactly at the limit
        // passes: with a limit of 20, 20 units are accepted and 21 refused.
        if (value.toString().size() > m.maxLength)
            return refusal(ReplyCode::TooLong,
                           QStringLiteral("\"%1\" is longer than %2 characters")
                                   .arg(name)
                                   .arg(m.maxLength));
    }
    return std::nullopt;
}

QString tooManyGuesses()
{
    return QStringLiteral("too many wrong codes for this address in the last hour");
}

// Anything that would break a console or log line apart.
bool hasControlCharacters(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        // Tab, newline and DEL are in the control category; the Unicode line and paragraph
        // separators have categories of their own and must be named.
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator
                || c == QChar::ParagraphSeparator;
    });
}

} // namespace

DevServer::DevServer(VerificationCodes::Clock clock, QObject *parent)
    : QObject(parent),
      listener(std::make_unique<TcpListener>(
              maxBodyBytes,
              [this](const HttpRequest &request, const TcpListener::Answer &answer) {
                  serve(request, answer);
              })),
      codes(clock ? std::move(clock) : monotonicClock())
{
    // Has to come before the next line, which reads the thread count set here. With 8 threads the
    // limit becomes 8 times pendingKeysPerThread.
    prepareHashingPool(&hashingPool);
    pendingLimit = pendingKeysPerThread * hashingPool.maxThreadCount();
    connect(listener.get(), &TcpListener::acceptingPaused, this, &DevServer::acceptingPaused);
    connect(listener.get(), &TcpListener::acceptingResumed, this, &DevServer::acceptingResumed);
}

// Every path and method goes through handle()'s steps, so unknown paths and wrong methods get
// the same JSON refusals as everything else.
void DevServer::serve(const HttpRequest &request, const TcpListener::Answer &answer)
{
    // The temporary path string lives until this call returns. That is long enough, because the
    // step that comes back owns its strings and keeps no view of the request.
    auto step = handleUntilKey(methodNamed(request.method), QString::fromLatin1(request.path),
                               request.body);
    // Refusals and issued codes end here; only an accepted registration goes on to the pool.
    if (const auto *reply = std::get_if<Reply>(&step)) {
        answer(reply->status, reply->body);
        return;
    }
    // The account is stored even if the client goes meanwhile, as it would have been had the
    // key been quick.
    const Registration registration = std::get<Registration>(std::move(step));
    // The registration is captured by value because serve() returns long before the key is ready.
    // Passing this to then() runs the continuation on the server's thread, where storeAccount()
    // must be called, so that thread needs a running event loop.
    QtConcurrent::run(&hashingPool, [this, registration]() {
        return makeKey(registration);
    }).then(this, [this, answer, registration](const Key &key) {
        storeAccount(registration, key,
                     [answer](const Reply &reply) { answer(reply.status, reply.body); });
    });
}

// Compares exactly, since HTTP methods are case-sensitive: "post" is Unknown and gets the same
// refusal as any method other than POST.
DevServer::Method DevServer::methodNamed(QByteArrayView name)
{
    static constexpr std::pair<const char *, Method> names[] = {
        { "GET", Method::Get },         { "HEAD", Method::Head },
        { "POST", Method::Post },       { "PUT", Method::Put },
        { "DELETE", Method::Delete },   { "CONNECT", Method::Connect },
        { "OPTIONS", Method::Options }, { "TRACE", Method::Trace },
        { "PATCH", Method::Patch },
    };
    for (const auto &[text, method] : names) {
        if (name == text)
            return method;
    }
    return Method::Unknown;
}

DevServer::~DevServer() = default;

void DevServer::prepareHashingPool(QThreadPool *pool)
{
    // Nothing slow runs on the event loop any more, so it needs no core kept for it, and the
    // hashing threads keep their share of a busy machine; at the lowest priority they got only
    // what no other program wanted.
    pool->setMaxThreadCount(QThread::idealThreadCount());
    // Set before the first task, as threads already running keep the priority they started with.
    pool->setThreadPriority(QThread::InheritPriority);
}

// Call it on the thread that serves requests: the store reads on the thread that opened it, and
// registerUser() makes such a read.
bool DevServer::openStore(const QString &path, QString *error)
{
    return store.open(path, error);
}

void DevServer::setConnectionLimits(int maxConnections, int idleTimeoutMs)
{
    listener->setMaxConnections(maxConnections);
    listener->setIdleTimeout(idleTimeoutMs);
}

void DevServer::setRequestTimeout(int ms)
{
    listener->setRequestTimeout(ms);
}

void DevServer::setTls(std::shared_ptr<const TlsContext> context)
{
    listener->setTls(std::move(context));
}

int DevServer::openConnections() const
{
    return listener->openConnections();
}

// Returns the port in use, or 0 if listening failed.
quint16 DevServer::listen(const QHostAddress &address, quint16 port)
{
    if (!listener->listen(address, port))
        return 0;
    return listener->serverPort();
}

QString DevServer::defaultDatabasePath()
{
    // The folder depends on the application and organization names, so those must be set before
    // this is called.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
            .filePath(QStringLiteral("accounts.sqlite"));
}

QString DevServer::normalizedEmail(const QString &text)
{
    // Stricter than the client's check, and for the whole text: "x a@b.com" passes there and
    // not here. Something comes before any "+", or every "+tag@host" would share the mailbox
    // "@host" and its guesses; the host is dot-separated labels, none empty.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
            R"([A-Za-z0-9_.%-][A-Za-z0-9_.%+-]*@(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,})")));
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return {};
    // Addresses in codes and accounts compare without regard to case.
    return trimmed.toLower();
}

// Carries a request through on the calling thread, blocking for the key derivation and the commit.
DevServer::Reply DevServer::handle(Method method, QStringView path, QByteArrayView body)
{
    auto step = handleUntilKey(method, path, body);
    if (auto *reply = std::get_if<Reply>(&step))
        return std::move(*reply);
    const auto &registration = std::get<Registration>(step);
    return storeAccountNow(registration, makeKey(registration));
}

// A returned Registration already holds a pending slot and a reserved code, so the caller must
// take it through to finishRegistration(); dropping it would keep both taken.
std::variant<DevServer::Reply, DevServer::Registration>
DevServer::handleUntilKey(Method method, QStringView path, QByteArrayView body)
{
    const bool isCode = path == u"/get_varifycode";
    const bool isRegister = path == u"/user_register";
    // The path is judged before the method, so a GET for an unknown path is UnknownPath, not
    // MethodNotAllowed.
    if (!isCode && !isRegister)
        return refusal(ReplyCode::UnknownPath, QStringLiteral("no such path"));
    if (method != Method::Post)
        return refusal(ReplyCode::MethodNotAllowed, QStringLiteral("only POST is allowed"));
    // Repeats the limit given to the listener because handle() can be called without going through
    // it.
    if (body.size() > maxBodyBytes)
        return refusal(ReplyCode::BodyTooLarge,
                       QStringLiteral("the body is larger than %1 bytes").arg(maxBodyBytes));

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body.toByteArray(), &parseError);
    // Valid JSON is not enough: "[1]" parses without error but is an array, and is refused too.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return refusal(ReplyCode::BadJson, QStringLiteral("the body is not a JSON object"));
    if (isCode)
        return requestCode(doc.object());
    return registerUser(doc.object());
}

DevServer::Reply DevServer::requestCode(const QJsonObject &json)
{
    if (auto bad = checkMembers(json, { { "email", maxEmailLength } }))
        return *bad;
    const QString email = normalizedEmail(json.value(QLatin1String("email")).toString());
    if (email.isEmpty())
        return refusal(ReplyCode::BadEmail, QStringLiteral("not an e-mail address"));

    QString code;
    switch (codes.issue(email, &code)) {
    case VerificationCodes::Issue::Issued:
        break;
    case VerificationCodes::Issue::TooSoon:
        // Whole seconds by integer division: an interval of 1500 ms would be reported as 1 s.
        return refusal(ReplyCode::CodeTooSoon,
                       QStringLiteral("a code for this address was sent less than %1 s ago")
                               .arg(VerificationCodes::reissueIntervalMs / 1000));
    case VerificationCodes::Issue::TooManyGuesses:
        return refusal(ReplyCode::TooManyGuesses, tooManyGuesses());
    case VerificationCodes::Issue::TableFull:
        return refusal(ReplyCode::CodeTableFull,
                       QStringLiteral("too many codes are waiting to be used; try again in a "
                                      "few minutes"));
    }
    emit codeIssued(email, code);
    // The reply repeats the normalized address but not the code, which leaves only through the
    // signal.
    return success({ { QStringLiteral("email"), email } });
}

std::variant<DevServer::Reply, DevServer::Registration>
DevServer::registerUser(const QJsonObject &json)
{
    if (auto bad = checkMembers(json,
                                { { "user", maxUserLength },
                                  { "email", maxEmailLength },
                                  { "passwd", maxPasswordLength },
                                  { "confirm", maxPasswordLength },
                                  { "varifycode", maxCodeLength } }))
        return *bad;
    // checkMembers() has shown these members to be strings, so toString() cannot fall back to its
    // empty default here.
    const auto text = [&json](const char *name) {
        return json.value(QLatin1String(name)).toString();
    };
    const QString user = text("user").trimmed();
    const QString email = normalizedEmail(text("email"));
    // Taken untrimmed, unlike the user name and the code: spaces are part of a password.
    const QString passwd = text("passwd");

    if (user.isEmpty())
        return refusal(ReplyCode::EmptyUser, QStringLiteral("the user name is empty"));
    // Trimming has removed line breaks at the ends, so "ann\n" is accepted as "ann"; this catches
    // those inside, as in "a\tb".
    if (hasControlCharacters(user))
        return refusal(ReplyCode::BadUserCharacters,
                       QStringLiteral("the user name contains control characters"));
    if (email.isEmpty())
        return refusal(ReplyCode::BadEmail, QStringLiteral("not an e-mail address"));
    if (passwd.isEmpty())
        return refusal(ReplyCode::EmptyPassword, QStringLiteral("the password is empty"));
    if (passwd != text("confirm"))
        return refusal(ReplyCode::PasswordMismatch,
                       QStringLiteral("the password and its confirmation differ"));

    const QString code = text("varifycode").trimmed();
    // Comes before the name check, so a request without a valid code is not told which names are
    // taken.
    if (auto bad = refusalFor(codes.check(email, code)))
        return *bad;
    // Before the costly key, which a taken name would waste; the writer has the last word.
    if (const auto taken = store.checkNames(user, email))
        return *refusalFor(*taken, store.lastError());
    // pending covers registrations until their row is committed or refused, not just those being
    // hashed. With a limit of 32, the 33rd at once is refused, before anything has been reserved
    // for it.
    if (pending >= pendingLimit)
        return refusal(ReplyCode::HashingBusy,
                       QStringLiteral("the server is busy making keys; try again shortly"));
    // One key at a time per code: a burst with the same right code gets one derivation.
    codes.reserve(email);
    // No refusal can follow the reservation and this count, so both are always handed over with
    // the Registration.
    ++pending;
    return Registration { user, email, passwd, code };
}

DevServer::Key DevServer::makeKey(const Registration &registration)
{
    // Runs on a pool thread under serve(), so the counter is raised atomically and no other member
    // of the server is touched.
    derivations.fetch_add(1);
    Key key;
    // A fresh salt for each key gives two accounts with the same password different keys. It
    // travels with the key because the key cannot be derived again without it.
    key.salt = AccountStore::newSalt();
    key.key = AccountStore::deriveKey(registration.passwd, key.salt);
    return key;
}

std::optional<DevServer::Reply> DevServer::refusalFor(VerificationCodes::Check check)
{
    switch (check) {
    case VerificationCodes::Check::Ok:
        return std::nullopt;
    case VerificationCodes::Check::NoCode:
        return refusal(ReplyCode::NoCode, QStringLiteral("no valid code for this address"));
    case VerificationCodes::Check::Wrong:
        return refusal(ReplyCode::WrongCode, QStringLiteral("wrong verification code"));
    case VerificationCodes::Check::Expired:
        return refusal(ReplyCode::CodeExpired, QStringLiteral("the verification code expired"));
    case VerificationCodes::Check::Used:
        return refusal(ReplyCode::CodeUsed,
                       QStringLiteral("the verification code was already used"));
    case VerificationCodes::Check::TooManyGuesses:
        return refusal(ReplyCode::TooManyGuesses, tooManyGuesses());
    case VerificationCodes::Check::BudgetSpent:
        return refusal(ReplyCode::GuessBudgetSpent,
                       QStringLiteral("too many wrong codes for all addresses together; try "
                                      "again later"));
    }
    return std::nullopt;
}

// Empty for Added alone among the listed results. registerUser() dereferences the return value
// unchecked, which relies on checkNames() not reporting Added.
std::optional<DevServer::Reply> DevServer::refusalFor(AccountStore::AddResult result,
                                                      const QString &failure)
{
    switch (result) {
    case AccountStore::AddResult::Added:
        return std::nullopt;
    case AccountStore::AddResult::UserTaken:
        return refusal(ReplyCode::UserTaken, QStringLiteral("the user name is taken"));
    case AccountStore::AddResult::EmailTaken:
        return refusal(ReplyCode::EmailTaken, QStringLiteral("the e-mail address is registered"));
    case AccountStore::AddResult::Failed:
        // The detailed message goes to the signal's receivers; the client gets only a general one.
        emit storageFailed(failure);
        return refusal(ReplyCode::StorageFailure, QStringLiteral("the account store failed"));
    }
    return std::nullopt;
}

void DevServer::storeAccount(const Registration &registration, const Key &key,
                             std::function<void(const Reply &)> done)
{
    // The outcome comes back on the writer thread; the code table and the reply are this
    // thread's.
    store.insertLater(
            { registration.user, registration.email, key.salt, key.key },
            [this, registration, done = std::move(done)](const AccountStore::Outcome &outcome) {
                // Queued, so the writer thread merely posts an event and goes on with its work.
                // The outcome is copied because the reference is only good during the callback.
                QMetaObject::invokeMethod(
                        this,
                        [this, registration, outcome, done]() {
                            done(finishRegistration(registration, outcome));
                        },
                        Qt::QueuedConnection);
            });
}

DevServer::Reply DevServer::storeAccountNow(const Registration &registration, const Key &key)
{
    // insert() waits for the commit and returns on this thread, so the registration can be
    // finished directly.
    return finishRegistration(
            registration,
            store.insert({ registration.user, registration.email, key.salt, key.key }));
}

DevServer::Reply DevServer::finishRegistration(const Registration &registration,
                                               const AccountStore::Outcome &outcome)
{
    // Gives back the slot taken in registerUser() whichever way the store answered, so this must
    // run exactly once per Registration.
    --pending;
    const QString &email = registration.email;
    // A registration refused here leaves the code as it was.
    if (auto bad = refusalFor(outcome.result, outcome.failure)) {
        // Ends the reservation, so someone whose user name was taken meanwhile can try another
        // name with the same code.
        codes.release(email);
        return *bad;
    }
    // Only after the row is committed; consumed earlier, a storage failure would cost the user the
    // code with no account to show for it.
    codes.consume(email);
    return success(
            { { QStringLiteral("email"), email }, { QStringLiteral("user"), registration.user } });
}
