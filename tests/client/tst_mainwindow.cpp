/*
 * Drives the main window through its life and watches which screen is its central widget and when
 * each screen is destroyed. The login screen comes first while the registration screen waits
 * outside the window; pressing reg_btn moves the latter in and leaves the former to a deferred
 * delete. Such deletes wait for the event loop, so tests either wait for them or flush them by
 * hand. pendingRegisterScreen() works only before the switch, as the screen stops being a
 * top-level widget then.
 */
#include "mainwindow.h"

#include "logindialog.h"
#include "registerdialog.h"
#include "screenfixture.h"
#include "screentexts.h"
#include "widgettesting.h"

#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTest>

#include <memory>

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void windowFrame();
    void titleUsesTheWindowContext();
    void loginScreenEmbeddedAndShownFirst();
    void registerButtonSwitchesScreens();
    void keyboardFollowsTheSwitch();
    void screensDestroyedOnce_data();
    void screensDestroyedOnce();
    void escapeLeavesTheScreenShown_data();
    void escapeLeavesTheScreenShown();
};

// The registration screen is parentless until the switch, so it is found among top-level widgets.
static RegisterDialog *pendingRegisterScreen()
{
    // The search goes by type and returns the first match, so it is unambiguous only while a
    // single main window is alive.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto dlg = qobject_cast<RegisterDialog *>(w))
            return dlg;
    }
    return nullptr;
}

// Runs after every test function and data row. The flush comes first, so that a screen merely
// queued for deletion is not counted as leaked; one left over would be picked up by the next
// test's search.
void tst_MainWindow::cleanup()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!pendingRegisterScreen());
}

void tst_MainWindow::windowFrame()
{
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w.size(), QSize(300, 500));
    QCOMPARE(w.minimumSize(), QSize(300, 500));
    QCOMPARE(w.maximumSize(), QSize(300, 500));
    COMPARE_TEXT(w.windowTitle(), ScreenTexts::Window::title);
    // A resize is clamped between the minimum and the maximum; as they are equal, 600x800 must
    // come out as 300x500.
    w.resize(600, 800);
    QCOMPARE(w.size(), QSize(300, 500));
    QVERIFY(w.menuBar()->actions().isEmpty());
    // menuBar() and statusBar() create a bar when there is none, but without a name, so the names
    // show that these came from the form.
    QCOMPARE(w.menuBar()->objectName(), QStringLiteral("menubar"));
    QCOMPARE(w.statusBar()->objectName(), QStringLiteral("statusbar"));
    COMPARE_TEXT(w.statusBar()->currentMessage(), QString());
    // A size grip would promise a resize that the window refuses.
    QVERIFY(!w.statusBar()->isSizeGripEnabled());
    // The search covers all descendants, so a grip belonging to the embedded dialog counts as
    // well.
    for (const QSizeGrip *grip : w.findChildren<QSizeGrip *>())
        QVERIFY(!grip->isVisible());
}

void tst_MainWindow::titleUsesTheWindowContext()
{
    WidgetTesting::ContextTranslator translator;
    QCoreApplication::installTranslator(&translator);
    MainWindow w;
    QCoreApplication::removeTranslator(&translator);
    COMPARE_TEXT(w.windowTitle(), "MainWindow|" + ScreenTexts::Window::title);
}

void tst_MainWindow::loginScreenEmbeddedAndShownFirst()
{
    // Counted beforehand, so that the check at the end depends only on what the window adds.
    const int windowsBefore = QApplication::topLevelWidgets().size();
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto login = qobject_cast<LoginDialog *>(w.centralWidget());
    QVERIFY(login);
    QCOMPARE(login->parentWidget(), &w);
    // Having a parent does not settle it: a dialog with a parent can still be a window of its own.
    QVERIFY(!login->isWindow());
    QVERIFY(login->isVisible());
    // The form's placeholder is hidden and on its way out.
    const QWidget *placeholder = w.findChild<QWidget *>("centralwidget");
    QVERIFY(!placeholder || !placeholder->isVisible());
    // The registration screen exists already, hidden and on its own: one more top-level widget.
    RegisterDialog *reg = pendingRegisterScreen();
    QVERIFY(reg);
    QVERIFY(!reg->parentWidget());
    QVERIFY(!reg->isVisible());
    // Two more: the main window and the waiting registration screen. The login screen is embedded
    // and does not count.
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore + 2);
}

void tst_MainWindow::registerButtonSwitchesScreens()
{
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // QPointer turns null when its object dies, so the checks below can ask whether a screen is
    // alive without touching freed memory.
    QPointer<LoginDialog> login = qobject_cast<LoginDialog *>(w.centralWidget());
    QPointer<RegisterDialog> reg = pendingRegisterScreen();
    QVERIFY(login && reg);
    QSignalSpy loginGone(login.data(), &QObject::destroyed);

    // The switch happens within the click, so the checks that follow need no waiting.
    ScreenFinder(login).press("reg_btn");
    QCOMPARE(w.centralWidget(), reg.data());
    QCOMPARE(reg->parentWidget(), &w);
    QVERIFY(!reg->isWindow());
    QVERIFY(reg->isVisible());
    QVERIFY(login); // still alive until control returns to the event loop
    QVERIFY(!login->isVisible());
    // Waiting runs the event loop, which is what lets the deferred delete happen; 2000 ms is just
    // the upper bound.
    QVERIFY(loginGone.wait(2000));
    QVERIFY(!login);
    QCOMPARE(loginGone.count(), 1);
    QCOMPARE(w.size(), QSize(300, 500));
}

void tst_MainWindow::keyboardFollowsTheSwitch()
{
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The window opens in the user field; three Tabs on is "注册", pressed with Space.
    QCOMPARE(WidgetTesting::tabWalk(ScreenFinder(w.centralWidget()).edit("user_edit"), 3),
             QStringList({ "pass_edit", "login_btn", "reg_btn" }));
    // The walk ended on reg_btn, so that button has the focus and receives the key.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    auto reg = qobject_cast<RegisterDialog *>(w.centralWidget());
    QVERIFY(reg);
    // The login screen took the focus away with it: typing must go on in the first field.
    QWidget *focused = QApplication::focusWidget();
    QVERIFY2(focused, "nothing has the focus");
    QCOMPARE(focused->objectName(), QStringLiteral("user_edit"));
    // Both screens have a field named user_edit, so the name alone could still mean the one on the
    // old screen.
    QVERIFY(reg->isAncestorOf(focused));
    QTest::keyClicks(focused, "kbd");
    COMPARE_TEXT(ScreenFinder(reg).edit("user_edit")->text(), QStringLiteral("kbd"));
    // Removes the old login screen now, so the walk below meets the window as it stays after the
    // switch.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // From there Tab walks the form in reading order and nothing else.
    const QStringList expected = { "email_edit", "pass_edit",   "confirm_edit", "varify_edit",
                                   "get_code",   "confirm_btn", "cancel_btn",   "user_edit" };
    QCOMPARE(WidgetTesting::tabWalk(focused, int(expected.size())), expected);
}

// The fourth combination is left out because it cannot hold: without a switch, flushing deletes
// leaves the login screen alive, and the test expects it gone.
void tst_MainWindow::screensDestroyedOnce_data()
{
    QTest::addColumn<bool>("switchFirst");
    QTest::addColumn<bool>("letDeferredDeletesRun");
    QTest::newRow("closed on the login screen") << false << false;
    QTest::newRow("closed right after the switch") << true << false;
    QTest::newRow("closed after the login screen is gone") << true << true;
}

void tst_MainWindow::screensDestroyedOnce()
{
    QFETCH(bool, switchFirst);
    QFETCH(bool, letDeferredDeletesRun);
    // On the heap, so that the window can be destroyed in the middle of the test while the spies
    // live on.
    auto w = std::make_unique<MainWindow>();
    w->show();
    auto login = qobject_cast<LoginDialog *>(w->centralWidget());
    RegisterDialog *reg = pendingRegisterScreen();
    QSignalSpy loginGone(login, &QObject::destroyed);
    QSignalSpy regGone(reg, &QObject::destroyed);
    if (switchFirst)
        ScreenFinder(login).press("reg_btn");
    if (letDeferredDeletesRun) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(loginGone.count(), 1);
    }
    QCOMPARE(regGone.count(), 0);
    // On the first row the registration screen has no parent yet, so the window must delete it
    // itself and cannot rely on Qt's child cleanup. On the second the login screen still has its
    // delete queued, and must go with the window all the same.
    w.reset();
    QCOMPARE(loginGone.count(), 1);
    QCOMPARE(regGone.count(), 1);
    // A deletion still queued for the login screen must not run a second time.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(loginGone.count(), 1);
}

// The field rows matter because a line edit has no use for Escape and passes it up to its dialog,
// which by default would close.
void tst_MainWindow::escapeLeavesTheScreenShown_data()
{
    QTest::addColumn<bool>("onRegisterScreen");
    QTest::addColumn<QString>("focused"); // the widget that gets the key; empty: the screen
    QTest::newRow("login screen") << false << "";
    QTest::newRow("login screen, in the user field") << false << "user_edit";
    QTest::newRow("registration screen") << true << "";
    QTest::newRow("registration screen, in the e-mail field") << true << "email_edit";
}

void tst_MainWindow::escapeLeavesTheScreenShown()
{
    QFETCH(bool, onRegisterScreen);
    QFETCH(QString, focused);
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    if (onRegisterScreen) {
        ScreenFinder(w.centralWidget()).press("reg_btn");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Taken after the switch and before the key, so the comparison below notices a screen that was
    // replaced as well as one that was hidden.
    QWidget *screen = w.centralWidget();
    QWidget *target = focused.isEmpty() ? screen : ScreenFinder(screen).find<QWidget>(focused);
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Escape);
    // Gives anything the key may have queued a chance to run before the checks.
    QCoreApplication::processEvents();
    QCOMPARE(w.centralWidget(), screen);
    QVERIFY(screen->isVisible());
    QVERIFY(w.isVisible());
}

VELMORA_TEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
