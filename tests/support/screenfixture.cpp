/*
 * Drives a screen through its named widgets: lookups end in findNamed(), and press() and type()
 * send Qt events to the widget found. RegisterScreen adds a count of the replies signalled by
 * HttpMgr. A test fills and presses, calls waitForNextReply(), then reads the tip.
 */
#include "screenfixture.h"

#include "httpmgr.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVariant>

QObject *ScreenFinder::findNamed(const QString &name, const QMetaObject &type) const
{
    // Searched as a plain QObject, so that an object of the wrong class gets its own message
    // below; the inherits() check is also what makes the static_cast in find() valid.
    QObject *found = root->findChild<QObject *>(name);
    if (!found) {
        qFatal("%s has no %s named \"%s\"", root->metaObject()->className(), type.className(),
               qPrintable(name));
    }
    if (!found->metaObject()->inherits(&type)) {
        qFatal("%s: \"%s\" is a %s, not a %s", root->metaObject()->className(), qPrintable(name),
               found->metaObject()->className(), type.className());
    }
    return found;
}

QLineEdit *ScreenFinder::edit(const QString &name) const
{
    return find<QLineEdit>(name);
}

QAbstractButton *ScreenFinder::button(const QString &name) const
{
    return find<QAbstractButton>(name);
}

QLabel *ScreenFinder::label(const QString &name) const
{
    return find<QLabel>(name);
}

void ScreenFinder::press(const QString &buttonName) const
{
    QTest::mouseClick(button(buttonName), Qt::LeftButton);
}

void ScreenFinder::type(const QString &fieldName, const QString &text) const
{
    QLineEdit *field = edit(fieldName);
    for (const QChar ch : text) {
        // Printable ASCII only: 'a' (0x61) is clicked, while 'é' (0xe9) is committed, Latin-1 or
        // not.
        if (ch.unicode() >= 0x20 && ch.unicode() < 0x7f) {
            QTest::keyClick(field, char(ch.unicode()));
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(ch));
            QCoreApplication::sendEvent(field, &commit);
        }
    }
}

RegisterScreen::RegisterScreen(Visibility visibility)
    : ScreenFixture(visibility), tipLabel(label(QStringLiteral("err_tip")))
{
    // Connected after the screen's own slot, so the tip is set when this runs.
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish, &screen(),
                     [this] { ++handled; });
}

bool RegisterScreen::waitForNextReply(int timeoutMs)
{
    // Replies are counted, so one that arrives between waits is not lost: with handled at 2 and
    // waitedFor at 0, two calls return at once and the third waits. A timeout leaves waitedFor
    // alone.
    if (!QTest::qWaitFor([this] { return handled > waitedFor; }, timeoutMs))
        return false;
    ++waitedFor;
    return true;
}

QString RegisterScreen::tipText() const
{
    return tipLabel->text();
}

QString RegisterScreen::state() const
{
    return tipLabel->property("state").toString();
}

void RegisterScreen::fill(const QString &user, const QString &email, const QString &password,
                          const QString &confirmation, const QString &code) const
{
    // No field is cleared first, so text already there is not removed by a second fill().
    type(QStringLiteral("user_edit"), user);
    type(QStringLiteral("email_edit"), email);
    type(QStringLiteral("pass_edit"), password);
    type(QStringLiteral("confirm_edit"), confirmation);
    type(QStringLiteral("varify_edit"), code);
}
