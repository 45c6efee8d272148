/*
 * Runs the registration screen against a scripted HTTP server and checks what the user, a screen
 * reader, the server and the log get to see. Setup starts a log capture and a fresh server and
 * points server_base_url at it, so a test can then build a screen, type, press a button, wait for
 * the reply and read the tip and its state. Scripted replies have to be queued before the press
 * that fetches them. Tests that expect no traffic end with a probe request, whose arrival shows
 * that nothing went out ahead of it.
 */
#include "registerdialog.h"

#include "global.h"
#include "httpmgr.h"
#include "httpfixture.h"
#include "screenfixture.h"
#include "screentexts.h"
#include "testsupport.h"
#include "widgettesting.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <memory>

using namespace WidgetTesting;

namespace Texts = ScreenTexts::Register;

// Qt Test runs the private slots as tests, with init() and cleanup() around every data row, and
// calls a slot ending in _data first to fill the table for the test of the same name.
class tst_RegisterDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formObjects_data();
    void formObjects();
    void pageItems();
    void stackedWidget();
    void echoModes_data();
    void echoModes();
    void tabOrder();
    void textsUseTheScreenContext();
    void tipColour_data();
    void tipColour();
    void tipWithoutTheSheetKeepsTheDefaultColour();
    void tipIsAnnounced_data();
    void tipIsAnnounced();
    void cancelDoesNothing();
    void escapeStillClosesAStandaloneDialog();

    void getCodeChecksTheAddress_data();
    void getCodeChecksTheAddress();
    void registerChecks_data();
    void registerChecks();
    void replies_data();
    void replies();
    void redirectElsewhereShowsANetworkError_data();
    void redirectElsewhereShowsANetworkError();
    void twoPressesTwoRequests();
    void passwordsNeverReachTheLog();

private:
    // Declared outside the slots section so that Qt Test does not run it as a test. A failing
    // check inside returns from this helper and not from its caller, so callers make it their last
    // step.
    void expectNothingSentBeforeAProbe(RegisterScreen &s);
    // Set by init() and deleted by cleanup(), so it is null between tests; the parent given to it
    // there is a second owner for the case that cleanup() does not get to it.
    HttpFixture *server = nullptr;
    std::unique_ptr<LogCapture> log; // what each test logs
};

void tst_RegisterDialog::init()
{
    // The capture starts before the server and is dropped after it, so it spans the server's whole
    // life.
    log = std::make_unique<LogCapture>();
    server = new HttpFixture(this);
    // A failure here makes Qt Test skip the test itself, so the tests can rely on a listening
    // server.
    QVERIFY(server->start());
    server_base_url = server->baseUrl();
}

// Runs after a failed test as well. Failed checks return early from a test, so the application
// style sheet that tipColour() sets is taken off here; left on, it would colour the tip in
// tipWithoutTheSheetKeepsTheDefaultColour().
void tst_RegisterDialog::cleanup()
{
    qApp->setStyleSheet(QString());
    delete server;
    server = nullptr;
    log.reset();
}

void tst_RegisterDialog::formObjects_data()
{
    // The last two columns are what a screen reader gets: each label's buddy gives its field
    // the label's text as name and a labelled-by relation; the screen itself is named outright.
    const QSize fixed(300, 500);
    // Equal minimum and maximum heights pin a widget to 25 pixels, while the width runs from 0 to
    // QWIDGETSIZE_MAX, Qt's value for no limit. The rows of user_label and user_edit leave the
    // sizes out, unlike those of the other fields.
    const QSize h25min(0, 25), h25max(QWIDGETSIZE_MAX, 25);
    addFormObjectRows({
            { "RegisterDialog", "RegisterDialog", "", fixed, fixed, Texts::formTitle, "",
              Texts::screenName },
            { "stackedWidget", "QStackedWidget", "RegisterDialog" },
            { "widget", "QWidget", "page" },
            { "err_tip", "QLabel", "widget", {}, {}, Texts::tipAtStart },
            { "user_label", "QLabel", "page", {}, {}, Texts::userLabel, "user_edit" },
            { "user_edit", "QLineEdit", "page" },
            { "email_label", "QLabel", "page", h25min, h25max, Texts::emailLabel, "email_edit" },
            { "email_edit", "QLineEdit", "page", h25min, h25max },
            { "pass_label", "QLabel", "page", h25min, h25max, Texts::passwordLabel, "pass_edit" },
            { "pass_edit", "QLineEdit", "page", h25min, h25max },
            { "confirm_label", "QLabel", "page", h25min, h25max, Texts::confirmLabel,
              "confirm_edit" },
            { "confirm_edit", "QLineEdit", "page", h25min, h25max },
            { "varify_label", "QLabel", "page", h25min, h25max, Texts::codeLabel, "varify_edit" },
            { "varify_edit", "QLineEdit", "page", h25min, h25max },
            { "get_code", "QPushButton", "page", h25min, h25max, Texts::getCodeButton },
            { "confirm_btn", "QPushButton", "page", h25min, h25max, Texts::confirmButton },
            { "cancel_btn", "QPushButton", "page", h25min, h25max, Texts::cancelButton },
    });
}

void tst_RegisterDialog::formObjects()
{
    RegisterDialog dlg;
    // Reads the current row itself, which is why there is no QFETCH here.
    checkFetchedFormObject(&dlg);
    // Minimum and maximum are both 300x500, so the dialog must already have that size without
    // being shown.
    QCOMPARE(dlg.size(), QSize(300, 500));
}

// describeItem() turns a layout item into text with its children in brackets, so one string
// comparison covers names, nesting and order. The screen stays hidden because layouts can be read
// without showing it.
void tst_RegisterDialog::pageItems()
{
    const RegisterScreen s(RegisterScreen::Hidden);
    QCOMPARE(describeItem(s.screen().layout(), true),
             QStringLiteral("horizontalLayout_7(verticalLayout(stackedWidget))"));
    auto page = s.find<QWidget>("page");
    const QString vSpacer = QStringLiteral("spacer 20x40 1/7");
    // Top to bottom, ten items with the same spacer in three places. Comparing whole lists makes a
    // failure report the first position that differs, so a moved row is easy to spot.
    const QStringList expected = {
        vSpacer,
        "widget",
        "horizontalLayout(user_label,user_edit)",
        "horizontalLayout_2(email_label,email_edit)",
        "horizontalLayout_3(pass_label,pass_edit)",
        "horizontalLayout_4(confirm_label,confirm_edit)",
        "horizontalLayout_5(varify_label,varify_edit,get_code)",
        vSpacer,
        "horizontalLayout_6(confirm_btn,cancel_btn)",
        vSpacer,
    };
    QCOMPARE(page->layout()->objectName(), QStringLiteral("verticalLayout_3"));
    QStringList seen;
    for (int i = 0; i < page->layout()->count(); ++i)
        seen << describeItem(page->layout()->itemAt(i), true);
    QCOMPARE(seen, expected);
    QCOMPARE(describeItem(s.find<QWidget>("widget")->layout(), true),
             QStringLiteral("verticalLayout_2(err_tip)"));
    QCOMPARE(s.tip()->alignment(), Qt::AlignCenter);
}

void tst_RegisterDialog::stackedWidget()
{
    const RegisterScreen s(RegisterScreen::Hidden);
    auto stack = s.find<QStackedWidget>("stackedWidget");
    // The second page has to exist but be bare: a layout or a child object on it would fail the
    // last two checks, and a different current page would hide the form.
    QCOMPARE(stack->count(), 2);
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("page"));
    QWidget *page2 = stack->widget(1);
    QCOMPARE(page2->objectName(), QStringLiteral("page_2"));
    QVERIFY(!page2->layout());
    QVERIFY(page2->children().isEmpty());
}

// The mode travels as an int because the column is declared that way; the enum values are cast on
// both sides.
void tst_RegisterDialog::echoModes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mode");
    QTest::newRow("user_edit") << "user_edit" << int(QLineEdit::Normal);
    QTest::newRow("email_edit") << "email_edit" << int(QLineEdit::Normal);
    QTest::newRow("pass_edit") << "pass_edit" << int(QLineEdit::Password);
    QTest::newRow("confirm_edit") << "confirm_edit" << int(QLineEdit::Password);
    QTest::newRow("varify_edit") << "varify_edit" << int(QLineEdit::Normal);
}

void tst_RegisterDialog::echoModes()
{
    QFETCH(QString, name);
    QFETCH(int, mode);
    const RegisterScreen s(RegisterScreen::Hidden);
    QLineEdit *edit = s.edit(name);
    QCOMPARE(int(edit->echoMode()), mode);
    // Besides the mode, the effect is tested: displayText() gives what is painted, text() what was
    // typed. For pass_edit the painted text is mask characters, so both sides of the next
    // comparison are false, while text() must still be "abc".
    s.type(name, "abc");
    const QString shown = edit->displayText();
    QCOMPARE(shown == QStringLiteral("abc"), mode == QLineEdit::Normal);
    COMPARE_TEXT(edit->text(), QStringLiteral("abc"));
}

void tst_RegisterDialog::tabOrder()
{
    RegisterScreen s;
    // Tab moves the focus only within an active window, so the walk has to wait for activation.
    QVERIFY(QTest::qWaitForWindowActive(&s.screen()));
    // Reading order, then round to the first field again.
    const QStringList expected = { "email_edit", "pass_edit",   "confirm_edit", "varify_edit",
                                   "get_code",   "confirm_btn", "cancel_btn",   "user_edit" };
    // Eight steps from user_edit: seven other widgets and then user_edit again, which proves that
    // the ring closes and that no further widget takes part.
    QCOMPARE(tabWalk(s.edit("user_edit"), int(expected.size())), expected);
}

void tst_RegisterDialog::textsUseTheScreenContext()
{
    // Puts the translation context in front of each text, so the prefix "RegisterDialog|" shows
    // under which context a text was looked up. It is installed before the screen is built because
    // the starting texts are set during construction.
    ContextTranslator translator;
    QCoreApplication::installTranslator(&translator);
    {
        // The inner block destroys the screen before the translator is taken away.
        RegisterScreen s;
        COMPARE_TEXT(s.tipText(), "RegisterDialog|" + Texts::tipAtStart);
        COMPARE_TEXT(s.button("get_code")->text(), "RegisterDialog|" + Texts::getCodeButton);
        // The form is empty, so both presses are refused on the spot: the first for the address,
        // the second for the user name, which is checked first on registration. No reply has to be
        // awaited.
        s.press("get_code");
        COMPARE_TEXT(s.tipText(), "RegisterDialog|" + Texts::badEmail);
        s.press("confirm_btn");
        COMPARE_TEXT(s.tipText(), "RegisterDialog|" + Texts::noUser);
        COMPARE_TEXT(s.screen().accessibleName(), "RegisterDialog|" + Texts::screenName);
    }
    QCoreApplication::removeTranslator(&translator);
}

void tst_RegisterDialog::tipColour_data()
{
    // Steps, comma-separated: "ok" or "err" (displayTip), "property:<value>" (set by hand and
    // restyled; empty removes it), "none" (nothing).
    QTest::addColumn<QString>("call");
    // Passed to displayTip() by every "ok" and "err" step of the row, and the text expected at the
    // end. Rows without such a step name the starting text, since nothing changes it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");

    QTest::newRow("after construction") << "none" << Texts::tipAtStart << "green";
    QTest::newRow("ok") << "ok" << Texts::codeSent << "green";
    QTest::newRow("error") << "err" << Texts::networkError << "red";
    // Both steps show the same text, so the colour can change only through the state.
    QTest::newRow("error after ok") << "ok,err" << Texts::refused << "red";
    QTest::newRow("ok after error") << "err,ok" << Texts::registered << "green";
    QTest::newRow("error twice keeps red") << "err,err" << Texts::notJson << "red";
    // The sheet colours the states normal and err; another value, or none, has to fall back to the
    // default text colour.
    QTest::newRow("other state value") << "property:warning" << Texts::tipAtStart << "default";
    QTest::newRow("state removed") << "property:" << Texts::tipAtStart << "default";
}

void tst_RegisterDialog::tipColour()
{
    QFETCH(QString, call);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    // Without the sheet the state has no effect on the colour, so a failure to apply it stops the
    // test here.
    QVERIFY(applyBuiltInStyleSheet());
    RegisterScreen s;
    for (const QString &step : call.split(QLatin1Char(','))) {
        if (step == QLatin1String("ok") || step == QLatin1String("err")) {
            s.screen().displayTip(text, step == QLatin1String("ok"));
            QCOMPARE(s.state(), step == QLatin1String("ok") ? "normal" : "err");
        } else if (step.startsWith(QLatin1String("property:"))) {
            // "property:" is nine characters long, so "property:warning" gives "warning" and
            // "property:" gives an empty string.
            const QString value = step.mid(9);
            // Setting an invalid QVariant removes a dynamic property, which is a different case
            // from a property holding an empty string.
            s.tip()->setProperty("state", value.isEmpty() ? QVariant() : QVariant(value));
            // Qt does not re-evaluate property selectors when a property changes, so the label
            // must be restyled by hand here or it would keep its old colour.
            refresh_style(s.tip());
        }
    }
    COMPARE_TEXT(s.tipText(), text);
    // Judges the colour from the drawn label and not from the palette. More than 20 pixels of the
    // expected hue show that text was really painted, and zero of the others that no second rule
    // took part.
    const HueCount c = countHues(s.tip());
    if (colour == QLatin1String("green")) {
        QVERIFY2(c.green > 20 && c.red == 0 && c.dark == 0, "expected green text");
    } else if (colour == QLatin1String("red")) {
        QVERIFY2(c.red > 20 && c.green == 0 && c.dark == 0, "expected red text");
    } else {
        QVERIFY2(c.dark > 20 && c.green == 0 && c.red == 0, "expected the default text colour");
    }
}

void tst_RegisterDialog::tipWithoutTheSheetKeepsTheDefaultColour()
{
    RegisterScreen s;
    s.screen().displayTip(Texts::refused, false);
    // The state is set whether or not a sheet is there to use it; the colour comes from the sheet
    // alone, so the text below stays dark.
    QCOMPARE(s.state(), QStringLiteral("err"));
    const HueCount c = countHues(s.tip());
    QVERIFY(c.dark > 20);
    QCOMPARE(c.red, 0);
    // An empty text is a valid tip: it clears the label and still sets the state.
    s.screen().displayTip(QString(), true);
    COMPARE_TEXT(s.tipText(), QString());
    QCOMPARE(s.state(), QStringLiteral("normal"));
}

// What assistive technology is told, in the order it is told: the kind of event, the object and
// the name that object has when the event goes out.
struct HeardEvent
{
    QAccessible::Event type;
    // Compared by address with the tip label to pick out its events.
    QObject *object;
    QString name;
};
// An update handler is a plain function pointer and cannot carry data of its own, so the events
// are collected in this file-level list. The test clears it before it installs the handler.
static QList<HeardEvent> heardEvents;

static void recordAccessibilityEvent(QAccessibleEvent *event)
{
    // An object may have no accessible interface; the event is then recorded with an empty name.
    QAccessibleInterface *iface = event->accessibleInterface();
    heardEvents.append(
            { event->type(), event->object(), iface ? iface->text(QAccessible::Name) : QString() });
}

void tst_RegisterDialog::tipIsAnnounced_data()
{
    // Calls of displayTip, each "ok|text" or "err|text"; every one must be told once, with its
    // text, whether or not the text or the state changed.
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("a new text") << QStringList { "err|" + Texts::networkError };
    QTest::newRow("the same error twice")
            << QStringList { "err|" + Texts::refused, "err|" + Texts::refused };
    QTest::newRow("the same text, the state changed")
            << QStringList { "ok|" + Texts::registered, "err|" + Texts::registered };
    QTest::newRow("the form's own text again") << QStringList { "ok|" + Texts::tipAtStart };
    // An emptied tip must be announced too, once and with an empty name.
    QTest::newRow("emptied") << QStringList { "err|" + Texts::notJson, "ok|" };
    QTest::newRow("error, success, error")
            << QStringList { "err|" + Texts::badEmail, "ok|" + Texts::codeSent,
                             "err|" + Texts::badEmail };
}

void tst_RegisterDialog::tipIsAnnounced()
{
    QFETCH(QStringList, calls);
    RegisterScreen s;
    heardEvents.clear();
    // The handler is global to the process, so the previous one is kept and put back after the
    // calls.
    const QAccessible::UpdateHandler previous =
            QAccessible::installUpdateHandler(recordAccessibilityEvent);
    // Offscreen no bridge finds a screen reader to switch events on; do what it would do.
    QPlatformAccessibility *platform =
            QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QStringList told;
    for (const QString &call : std::as_const(calls)) {
        // Takes everything after the first bar, so a text with a bar of its own would stay whole;
        // "ok|" gives an empty text.
        const QString text = call.section(QLatin1Char('|'), 1);
        // Events from here on belong to this call, which keeps one call's announcement from making
        // up for another that was missed.
        const int before = int(heardEvents.size());
        s.screen().displayTip(text, call.startsWith(QLatin1String("ok|")));
        QStringList names;
        for (int i = before; i < heardEvents.size(); ++i) {
            const HeardEvent &e = heardEvents.at(i);
            // Other events and other objects are ignored; a name change of the tip is what counts
            // as an announcement.
            if (e.object == s.tip() && e.type == QAccessible::NameChanged)
                names << e.name;
        }
        // Folds count and names into one string. A text "x" told twice reads 2 × "x|x" and a
        // silent call 0 × "", so a mismatch shows at once what went wrong.
        told << QStringLiteral("%1 × \"%2\"").arg(names.size()).arg(names.join(u'|'));
    }
    // Events are switched off and the old handler restored before the comparison, because a
    // failing comparison returns at once and would leave this handler in place for later tests.
    platform->setActive(false);
    QAccessible::installUpdateHandler(previous);
    QStringList expected;
    for (const QString &call : std::as_const(calls))
        expected << QStringLiteral("1 × \"%1\"").arg(call.section(QLatin1Char('|'), 1));
    COMPARE_TEXT(told, expected);
}

void tst_RegisterDialog::cancelDoesNothing()
{
    RegisterScreen s;
    // Filled in so that it would pass the registration checks; if the button submitted the form, a
    // request would go out and the probe would find it.
    s.fill("bob", "bob@example.com", "pw", "pw", "1234");
    s.press("cancel_btn");
    QVERIFY(s.screen().isVisible());
    COMPARE_TEXT(s.tipText(), Texts::tipAtStart);
    QCOMPARE(s.state(), QStringLiteral("normal"));
    COMPARE_TEXT(s.edit("user_edit")->text(), QStringLiteral("bob"));
    COMPARE_TEXT(s.edit("varify_edit")->text(), QStringLiteral("1234"));
    // Comes last because the probe overwrites the address and the tip, which the checks above
    // still need untouched.
    expectNothingSentBeforeAProbe(s);
}

void tst_RegisterDialog::escapeStillClosesAStandaloneDialog()
{
    RegisterScreen s;
    QVERIFY(QTest::qWaitForWindowExposed(&s.screen()));
    // The key goes to a field, not to the dialog. A line edit leaves Escape unhandled, so it
    // travels up to the QDialog, whose default is to reject and hide.
    QTest::keyClick(s.edit("email_edit"), Qt::Key_Escape);
    QVERIFY(!s.screen().isVisible());
}

// Request bodies are compared byte for byte, white space included. QJsonObject keeps its keys
// sorted, so the order in which a test inserts members makes no difference.
static QByteArray indented(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// Sends one get-code request and waits until its reply has reached the tip: anything the
// screen had sent before it would have reached the server by then, so it must be the only one.
void tst_RegisterDialog::expectNothingSentBeforeAProbe(RegisterScreen &s)
{
    // Replaces whatever the test typed, so the probe passes the address check even after a refused
    // address.
    s.edit("email_edit")->setText(QStringLiteral("probe@example.com"));
    s.press("get_code");
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::codeSent);
    // Counts from the start of the test, so this helper suits only tests that have sent nothing on
    // purpose. The body check then shows that the one request is the probe itself.
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(server->requests().at(0).body, indented({ { "email", "probe@example.com" } }));
}

void tst_RegisterDialog::getCodeChecksTheAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("sent");

    QTest::newRow("plain address") << "alice@example.com" << true;
    QTest::newRow("words and spaces around, sent whole")
            << "  mail me: bob.smith+x@mail.example.org thanks " << true;
    QTest::newRow("two-letter last label") << "a@b.cn" << true;
    // The last label needs at least two letters: "cn" passes, while "c" and, below, "c0" do not.
    QTest::newRow("one-letter last label") << "a@b.c" << false;
    QTest::newRow("Chinese local part") << "张三@example.com" << false;
    QTest::newRow("Chinese before an ASCII address") << "张三 z3@example.com" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("no at sign") << "alice.example.com" << false;
    QTest::newRow("digits in the last label") << "a@b.c0" << false;
    QTest::newRow("percent and hyphen") << "a%b-c@d-e.fg" << true;
}

void tst_RegisterDialog::getCodeChecksTheAddress()
{
    QFETCH(QString, typed);
    QFETCH(bool, sent);
    RegisterScreen s;
    s.type("email_edit", typed);
    s.press("get_code");
    // One press must give one line; two would mean that the click is connected twice.
    QCOMPARE(log->linesStartingWith("get_code clicked").size(), 1);
    if (!sent) {
        COMPARE_TEXT(s.tipText(), Texts::badEmail);
        QCOMPARE(s.state(), QStringLiteral("err"));
        expectNothingSentBeforeAProbe(s);
        return;
    }
    COMPARE_TEXT(s.tipText(), Texts::tipAtStart); // unchanged until the reply
    // Sending needs the event loop, so the check is retried until the request has arrived.
    QTRY_COMPARE(server->requests().size(), 1);
    const RecordedRequest r = server->requests().at(0);
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/get_varifycode"));
    // Compared with the text as typed, which would reveal trimming or cutting out the address.
    QCOMPARE(r.body, indented({ { "email", typed } }));
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::codeSent);
    QCOMPARE(s.state(), QStringLiteral("normal"));
}

// The rows fix the order of the checks: user, e-mail, password, confirmation, mismatch, code.
// Where two things are wrong, the earlier one names the refusal, as with "p" and "q" plus an empty
// code, which reports the passwords.
void tst_RegisterDialog::registerChecks_data()
{
    QTest::addColumn<QStringList>("fields"); // user, email, password, confirmation, code
    QTest::addColumn<QString>("refusal"); // empty: the registration is sent

    QTest::newRow("all empty: the first check wins")
            << QStringList { "", "", "", "", "" } << Texts::noUser;
    QTest::newRow("no e-mail") << QStringList { "u", "", "p", "p", "1" } << Texts::noEmail;
    QTest::newRow("no password") << QStringList { "u", "e", "", "p", "1" } << Texts::noPassword;
    QTest::newRow("no confirmation")
            << QStringList { "u", "e", "p", "", "1" } << Texts::noConfirmation;
    QTest::newRow("mismatch before the empty code")
            << QStringList { "u", "e", "p", "q", "" } << Texts::passwordsDiffer;
    QTest::newRow("differ only in case")
            << QStringList { "u", "e", "Secret", "secret", "1" } << Texts::passwordsDiffer;
    QTest::newRow("differ by a trailing space")
            << QStringList { "u", "e", "pw", "pw ", "1" } << Texts::passwordsDiffer;
    QTest::newRow("no code") << QStringList { "u", "e", "p", "p", "" } << Texts::noCode;
    // Fields are tested for being empty, not blank, and nothing is trimmed, so single spaces go
    // through to the server.
    QTest::newRow("spaces are not empty") << QStringList { " ", " ", "   ", "   ", " " } << "";
    // Registration asks only that the e-mail is not empty; the pattern test belongs to the
    // get-code button.
    QTest::newRow("an address the get-code check refuses")
            << QStringList { "carol", "not an address", "pw", "pw", "123456" } << "";
    QTest::newRow("Chinese user name, sent as typed")
            << QStringList { "小明", "xm@example.com", "密码 1", "密码 1", " 0042 " } << "";
}

void tst_RegisterDialog::registerChecks()
{
    QFETCH(QStringList, fields);
    QFETCH(QString, refusal);
    RegisterScreen s;
    s.fill(fields[0], fields[1], fields[2], fields[3], fields[4]);
    s.press("confirm_btn");
    if (!refusal.isEmpty()) {
        COMPARE_TEXT(s.tipText(), refusal);
        QCOMPARE(s.state(), QStringLiteral("err"));
        expectNothingSentBeforeAProbe(s);
        return;
    }
    QTRY_COMPARE(server->requests().size(), 1);
    const RecordedRequest r = server->requests().at(0);
    QCOMPARE(r.path, QByteArray("/user_register"));
    // Maps the five columns to the member names of the request. Both passwords are sent, and the
    // code stays a string, so " 0042 " keeps its zeros and spaces.
    QJsonObject expected;
    expected["user"] = fields[0];
    expected["email"] = fields[1];
    expected["passwd"] = fields[2];
    expected["confirm"] = fields[3];
    expected["varifycode"] = fields[4];
    QCOMPARE(r.body, indented(expected));
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::registered);
}

void tst_RegisterDialog::replies_data()
{
    QTest::addColumn<bool>("registration"); // false: the get-code request
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("tip"); // "success" stands for the request's own success message
    QTest::addColumn<bool>("rawLogged");

    // A local table lets the same 23 replies run against both requests, which makes 46 rows.
    struct Case
    {
        const char *name;
        int status;
        QByteArray body;
        QString tip;
        // False where the reply is turned down before its body is looked at: an HTTP error status
        // or a body over the cap.
        bool raw;
    };
    // Replies that would mean success but for their size.
    const QByteArray success = R"({"error":0})";
    // Trailing spaces are legal JSON white space, so the padded body still means success. The
    // object takes 11 bytes and size - 11 spaces follow; size must not be smaller than that.
    const auto padded = [&success](qint64 size) {
        return success + QByteArray(size - success.size(), ' ');
    };
    // Success means that "error" is absent, null or a number equal to zero; anything else is a
    // refusal. The odd values matter because QJsonValue::toInt() falls back to 0 for "0", false,
    // 0.5 and 3000000000, which is beyond int, so a plain toInt() would take them for success. An
    // array counts as success since it has no "error" member.
    const Case cases[] = {
        { "body at the cap", 200, padded(HttpMgr::max_reply_bytes), "success", true },
        { "body past the cap", 200, padded(HttpMgr::max_reply_bytes + 1), Texts::networkError,
          false },
        { "network error (500)", 500, R"({"error":0})", Texts::networkError, false },
        { "network error (404)", 404, "not here", Texts::networkError, false },
        { "unparsable body", 200, "<html>oops</html>", Texts::notJson, true },
        { "empty body", 200, "", Texts::notJson, true },
        { "bare number", 200, "42", Texts::notJson, true },
        { "bare string", 200, R"("ok")", Texts::notJson, true },
        { "empty object", 200, "{}", "success", true },
        { "top-level array", 200, "[1, 2]", "success", true },
        { "error absent", 200, R"({"email":"a@b.cn"})", "success", true },
        { "error null", 200, R"({"error":null})", "success", true },
        { "error 0", 200, R"({"error":0,"email":"a@b.cn"})", "success", true },
        { "error 0.0", 200, R"({"error":0.0})", "success", true },
        { "error 1", 200, R"({"error":1})", Texts::refused, true },
        { "error -1", 200, R"({"error":-1})", Texts::refused, true },
        { "error \"1\"", 200, R"({"error":"1"})", Texts::refused, true },
        { "error \"0\"", 200, R"({"error":"0"})", Texts::refused, true },
        { "error true", 200, R"({"error":true})", Texts::refused, true },
        { "error false", 200, R"({"error":false})", Texts::refused, true },
        { "error 0.5", 200, R"({"error":0.5})", Texts::refused, true },
        { "error 3000000000", 200, R"({"error":3000000000})", Texts::refused, true },
        { "error object", 200, R"({"error":{}})", Texts::refused, true },
    };
    for (bool registration : { false, true }) {
        for (const Case &c : cases) {
            // The prefix keeps row names unique, for example "get code: error null" and "register:
            // error null".
            QTest::addRow("%s: %s", registration ? "register" : "get code", c.name)
                    << registration << c.status << c.body << c.tip << c.raw;
        }
    }
}

void tst_RegisterDialog::replies()
{
    QFETCH(bool, registration);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, tip);
    QFETCH(bool, rawLogged);

    ScriptedReply reply;
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Error";
    reply.body = body;
    // Queued before the press, so that it is waiting when the request comes in.
    server->enqueue(reply);

    RegisterScreen s;
    if (registration) {
        s.fill("dave", "dave@example.com", "pw", "pw", "000111");
        s.press("confirm_btn");
    } else {
        s.type("email_edit", "dave@example.com");
        s.press("get_code");
    }
    // Has to be worked out before tip is replaced by the real message, since the state and log
    // checks below depend on it.
    const bool succeeds = tip == QLatin1String("success");
    if (succeeds)
        tip = registration ? Texts::registered : Texts::codeSent;
    // Wait for the reply to reach the tip, then look at what it made of it.
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), tip);
    QCOMPARE(s.state(), succeeds ? QStringLiteral("normal") : QStringLiteral("err"));

    // Exactly one line or none: a body over the cap or from an error status must stay out of the
    // log.
    const QStringList raw = log->linesStartingWith("Raw response:");
    QCOMPARE(raw.size(), rawLogged ? 1 : 0);
    if (rawLogged)
        QVERIFY(raw.at(0).contains(QString::fromUtf8(body)));
    // Both requests log this line on success and neither does on failure.
    const QStringList email = log->linesStartingWith("email is ");
    QCOMPARE(email.size(), succeeds ? 1 : 0);
    if (succeeds) {
        // For an array, or an object without "email", the value is undefined and toString() gives
        // an empty string, so the line must then end right after its prefix.
        const QJsonValue sent = QJsonDocument::fromJson(body).object().value("email");
        QCOMPARE(email.at(0), QStringLiteral("email is ") + sent.toString());
    }
}

void tst_RegisterDialog::redirectElsewhereShowsANetworkError_data()
{
    // By the HTTP rules a client following a 302 usually turns the POST into a GET, while a 307
    // repeats method and body, here with the password.
    QTest::addColumn<int>("status");
    QTest::newRow("302, followed with a GET") << 302;
    QTest::newRow("307, followed with the body") << 307;
}

// A server on another port that would take the registration, password included, and answer
// it with success.
void tst_RegisterDialog::redirectElsewhereShowsANetworkError()
{
    QFETCH(int, status);
    // Gets its own port from the system of fixtures, separate from the server that init() started.
    HttpFixture elsewhere;
    QVERIFY(elsewhere.start());
    ScriptedReply redirect = scriptedReply(status, "Redirect");
    redirect.headers.append(
            qMakePair(QByteArray("Location"), elsewhere.baseUrl().toUtf8() + "/user_register"));
    server->enqueue(redirect);

    RegisterScreen s;
    s.fill("frank", "frank@example.com", "pw-frank", "pw-frank", "123456");
    s.press("confirm_btn");
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::networkError);
    QCOMPARE(s.state(), QStringLiteral("err"));
    // One request here and no connection there: the redirect is reported and not followed.
    // Counting connections is stricter than counting requests, as it would also catch a connection
    // opened without sending anything.
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(elsewhere.connectionCount(), 0);
    QCOMPARE(log->linesStartingWith("Raw response:"), QStringList());
}

void tst_RegisterDialog::twoPressesTwoRequests()
{
    // The first reply is held back, so the second press's reply reaches the tip first.
    ScriptedReply first;
    first.body = R"({"error":0,"email":"first@example.com"})";
    first.hold = true;
    ScriptedReply second;
    second.body = R"({"error":7})";
    server->enqueue(first);
    server->enqueue(second);

    RegisterScreen s;
    s.type("email_edit", "first@example.com");
    s.press("get_code");
    // The second press waits until the first request has arrived, because replies are handed out
    // in order of arrival. Pressing twice at once could let the requests swap and the held reply
    // go to the wrong one.
    QTRY_COMPARE(server->requests().size(), 1);
    s.press("get_code");
    QTRY_COMPARE(server->requests().size(), 2);

    // The first reply to arrive is the second request's, error 7, so the tip shows the refusal
    // until the held reply is released.
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::refused);
    QCOMPARE(s.state(), QStringLiteral("err"));
    QVERIFY(server->release());
    QVERIFY(s.waitForNextReply());
    // Replies are not matched to the latest press: the tip shows whichever arrived last, here the
    // first request's success.
    COMPARE_TEXT(s.tipText(), Texts::codeSent);
    QCOMPARE(s.state(), QStringLiteral("normal"));
    const QStringList raw = log->linesStartingWith("Raw response:");
    QCOMPARE(raw.size(), 2);
    // The log follows the order of arrival, not of the presses.
    QVERIFY(raw.at(0).contains("7"));
    QVERIFY(raw.at(1).contains("first@example.com"));
}

void tst_RegisterDialog::passwordsNeverReachTheLog()
{
    // Holds non-ASCII characters as well, so the search also covers text that was converted to
    // UTF-8 on its way.
    const QString secret = QStringLiteral("Pa55-w0rd-秘密");
    server->setHandler([](const RecordedRequest &r) {
        // A server that echoes everything back except the password members.
        QJsonObject in = QJsonDocument::fromJson(r.body).object();
        // The raw response is logged, so a reply that repeated the passwords would put them in the
        // log by that route. The other members are echoed to give the log something to hold.
        in.remove("passwd");
        in.remove("confirm");
        // Makes the reply count as success, so the success path and its logging run too.
        in["error"] = 0;
        ScriptedReply reply;
        reply.body = QJsonDocument(in).toJson(QJsonDocument::Compact);
        return reply;
    });
    RegisterScreen s;
    s.fill("erin", "erin@example.com", secret, secret, "424242");
    s.press("get_code");
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::codeSent);
    s.press("confirm_btn");
    QVERIFY(s.waitForNextReply());
    COMPARE_TEXT(s.tipText(), Texts::registered);
    // One extra character takes the refusal path, which sends nothing; that is why the request
    // count below stays at two.
    s.edit("confirm_edit")->setText(secret + QLatin1Char('x'));
    s.press("confirm_btn");
    COMPARE_TEXT(s.tipText(), Texts::passwordsDiffer);

    QCOMPARE(server->requests().size(), 2);
    // Proves that the password was really in use and sent. Otherwise a log without it would show
    // nothing.
    QVERIFY(server->requests().at(1).body.contains(secret.toUtf8()));
    const QStringList lines = log->lines();
    // An empty log would pass the loop below without checking a line.
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines)
        QVERIFY2(!line.contains(secret), qPrintable(line));
    QVERIFY(!s.tipText().contains(secret));
}

// Q_OBJECT is used in a .cpp file here, so the moc include that follows is needed for the class to
// link.
VELMORA_TEST_MAIN(tst_RegisterDialog)
#include "tst_registerdialog.moc"
