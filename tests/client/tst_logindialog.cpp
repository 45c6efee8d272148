/*
 * Pins down the login form: its widgets, their nesting, sizes, texts and focus order, and what its
 * two buttons do. Each data function lists the expected values and its partner test runs once per
 * row with a freshly built dialog, so a change to the form mostly means a change to a row. Tests
 * that only read properties keep the screen hidden; those that need keys or clicks show it and
 * wait for it first. The translator and the style sheet act on the whole application, so the tests
 * that set them take them off before comparing.
 */
#include "logindialog.h"

#include "screenfixture.h"
#include "screentexts.h"
#include "widgettesting.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTest>

using namespace WidgetTesting;

using LoginScreen = ScreenFixture<LoginDialog>;
namespace Texts = ScreenTexts::Login;

class tst_LoginDialog : public QObject
{
    Q_OBJECT

private slots:
    void formObjects_data();
    void formObjects();
    void columnItems_data();
    void columnItems();
    void rowItems_data();
    void rowItems();
    void picture();
    void echoModes();
    void tabOrder();
    void registerButtonEmitsOncePerClick();
    void loginButtonDoesNothing();
    void textsUseTheScreenContext();
    void escapeStillClosesAStandaloneDialog();
    void whiteBackgroundWithTheSheet();
};

// The parent column names the dialog even for widgets in nested rows, because a layout hands its
// widgets to the widget it serves. Just the picture label has another parent, the container that
// holds its grid.
void tst_LoginDialog::formObjects_data()
{
    // The last two columns are what a screen reader gets: a label's buddy gives the field its
    // name and a labelled-by relation; a picture and the screen itself are named outright.
    const QSize fixed(300, 500), button(100, 30);
    // Together these pin the height to 25 and leave the width free; QWIDGETSIZE_MAX is Qt's value
    // for no upper limit.
    const QSize h25min(0, 25), h25max(QWIDGETSIZE_MAX, 25);
    const char *dlg = "LoginDialog";
    addFormObjectRows({
            { "LoginDialog", "LoginDialog", "", fixed, fixed, Texts::formTitle, "",
              Texts::screenName },
            { "widget", "QWidget", dlg },
            { "label", "QLabel", "widget", {}, {}, "", "", Texts::pictureName },
            { "user_label", "QLabel", dlg, h25min, h25max, Texts::userLabel, "user_edit" },
            { "user_edit", "QLineEdit", dlg, h25min, h25max },
            { "pass_label", "QLabel", dlg, h25min, h25max, Texts::passwordLabel, "pass_edit" },
            { "pass_edit", "QLineEdit", dlg, h25min, h25max },
            { "label_2", "QLabel", dlg, h25min, h25max, Texts::forgotPassword },
            { "login_btn", "QPushButton", dlg, button, {}, Texts::loginButton },
            { "reg_btn", "QPushButton", dlg, button, {}, Texts::registerButton },
    });
}

void tst_LoginDialog::formObjects()
{
    LoginDialog dlg;
    checkFetchedFormObject(&dlg);
    // The dialog is never shown here: equal minimum and maximum sizes are enough to fix its size
    // at construction.
    QCOMPARE(dlg.size(), QSize(300, 500));
}

void tst_LoginDialog::columnItems_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("item");
    // Width and height, then the horizontal and vertical policy as QSizePolicy numbers: 1 is
    // Minimum, 7 is Expanding. This one grows downwards; the row spacer, 40x20 7/1, is the same
    // thing turned sideways.
    const QString vSpacer = QStringLiteral("spacer 20x40 1/7");
    QTest::newRow("picture") << 0 << "widget";
    QTest::newRow("spacer above the fields") << 1 << vSpacer;
    QTest::newRow("user row") << 2 << "horizontalLayout_3";
    QTest::newRow("password row") << 3 << "horizontalLayout_5";
    QTest::newRow("forgot-password row") << 4 << "horizontalLayout_6";
    QTest::newRow("spacer above the buttons") << 5 << vSpacer;
    QTest::newRow("login row") << 6 << "horizontalLayout_7";
    QTest::newRow("register row") << 7 << "horizontalLayout_8";
    QTest::newRow("spacer at the bottom") << 8 << vSpacer;
}

// The column sits alone inside an outer layout. Each cast is verified before use and the count
// before the index, so a restructured form fails with a message and not on a null pointer.
void tst_LoginDialog::columnItems()
{
    QFETCH(int, index);
    QFETCH(QString, item);
    LoginDialog dlg;
    auto outer = qobject_cast<QVBoxLayout *>(dlg.layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_3"));
    QCOMPARE(outer->count(), 1);
    auto column = qobject_cast<QVBoxLayout *>(outer->itemAt(0)->layout());
    QVERIFY(column);
    QCOMPARE(column->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(column->contentsMargins(), QMargins(5, 5, 5, 5));
    QCOMPARE(column->count(), 9);
    QCOMPARE(describeItem(column->itemAt(index)), item);
    // With no stretch factors, spare height is shared out by size policy, which is what lets the
    // spacers take it; one nonzero factor would change that.
    QCOMPARE(column->stretch(index), 0);
}

void tst_LoginDialog::rowItems_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QStringList>("items");
    // One spacer before an item pushes it to the right edge; equal ones on both sides keep it in
    // the middle.
    const QString hSpacer = QStringLiteral("spacer 40x20 7/1");
    QTest::newRow("user") << "horizontalLayout_3" << QStringList { "user_label", "user_edit" };
    QTest::newRow("password") << "horizontalLayout_5" << QStringList { "pass_label", "pass_edit" };
    QTest::newRow("forgot password, right-aligned")
            << "horizontalLayout_6" << QStringList { hSpacer, "label_2" };
    QTest::newRow("login, centred")
            << "horizontalLayout_7" << QStringList { hSpacer, "login_btn", hSpacer };
    QTest::newRow("register, centred")
            << "horizontalLayout_8" << QStringList { hSpacer, "reg_btn", hSpacer };
}

void tst_LoginDialog::rowItems()
{
    QFETCH(QString, row);
    QFETCH(QStringList, items);
    const LoginScreen s(LoginScreen::Hidden);
    auto layout = s.find<QHBoxLayout>(row);
    QStringList seen;
    for (int i = 0; i < layout->count(); ++i)
        seen << describeItem(layout->itemAt(i));
    // Comparing the whole list also catches an extra, missing or swapped item, so the count needs
    // no check of its own.
    QCOMPARE(seen, items);
}

void tst_LoginDialog::picture()
{
    const LoginScreen s(LoginScreen::Hidden);
    auto grid = s.find<QGridLayout>("gridLayout");
    // Finding a grid by name does not show that it is in use; it must also be the layout installed
    // on the container.
    QCOMPARE(s.find<QWidget>("widget")->layout(), grid);
    QLabel *label = s.label("label");
    QCOMPARE(grid->itemAtPosition(0, 0)->widget(), label);
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QCOMPARE(label->pixmap().size(), QSize(200, 200));
    // Size alone would accept a picture whose transparency was lost in conversion.
    QVERIFY(label->pixmap().hasAlphaChannel());
}

void tst_LoginDialog::echoModes()
{
    const LoginScreen s(LoginScreen::Hidden);
    QCOMPARE(s.edit("pass_edit")->echoMode(), QLineEdit::Password);
    QCOMPARE(s.edit("user_edit")->echoMode(), QLineEdit::Normal);
}

void tst_LoginDialog::tabOrder()
{
    const LoginScreen s;
    // Keyboard focus exists only in an active window, so being exposed is not enough for the walk.
    QVERIFY(QTest::qWaitForWindowActive(&s.screen()));
    // Reading order, then round to the first field again.
    const QStringList expected = { "pass_edit", "login_btn", "reg_btn", "user_edit" };
    // Four steps from user_edit must end on user_edit again: that shows the loop closes and that
    // no label or picture is a stop in it.
    QCOMPARE(tabWalk(s.edit("user_edit"), int(expected.size())), expected);
}

void tst_LoginDialog::registerButtonEmitsOncePerClick()
{
    const LoginScreen s;
    QVERIFY(QTest::qWaitForWindowExposed(&s.screen()));
    QSignalSpy spy(&s.screen(), &LoginDialog::switchRegister);
    s.press("reg_btn");
    // A signal connected twice would already give 2 here; the second press then shows that the
    // button still works after the first.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).count(), 0);
    s.press("reg_btn");
    QCOMPARE(spy.count(), 2);
}

void tst_LoginDialog::loginButtonDoesNothing()
{
    const LoginScreen s;
    QVERIFY(QTest::qWaitForWindowExposed(&s.screen()));
    QSignalSpy spy(&s.screen(), &LoginDialog::switchRegister);
    s.type("user_edit", "alice");
    s.type("pass_edit", "s3cret");
    s.press("login_btn");
    QCOMPARE(spy.count(), 0);
    QVERIFY(s.screen().isVisible());
    COMPARE_TEXT(s.edit("user_edit")->text(), QStringLiteral("alice"));
    COMPARE_TEXT(s.edit("pass_edit")->text(), QStringLiteral("s3cret"));
    // Rejected is also the result a new dialog starts with, so this rules out an accept, while the
    // visibility check above rules out closing by either way.
    QCOMPARE(s.screen().result(), int(QDialog::Rejected));
}

void tst_LoginDialog::textsUseTheScreenContext()
{
    ContextTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // Texts are looked up while the screen is being built, so the translator has to be installed
    // before this line. Removing it afterwards leaves the texts already set as they are, for
    // example "LoginDialog|" followed by the form title.
    const LoginScreen s(LoginScreen::Hidden);
    QCoreApplication::removeTranslator(&translator);
    COMPARE_TEXT(s.screen().windowTitle(), "LoginDialog|" + Texts::formTitle);
    COMPARE_TEXT(s.label("user_label")->text(), "LoginDialog|" + Texts::userLabel);
    COMPARE_TEXT(s.button("reg_btn")->text(), "LoginDialog|" + Texts::registerButton);
    COMPARE_TEXT(s.screen().accessibleName(), "LoginDialog|" + Texts::screenName);
    COMPARE_TEXT(s.label("label")->accessibleName(), "LoginDialog|" + Texts::pictureName);
    // A picture path sent through translation would come back with the prefix and load nothing.
    QVERIFY(!s.label("label")->pixmap().isNull());
}

void tst_LoginDialog::escapeStillClosesAStandaloneDialog()
{
    // Escape is blocked only while the screen is embedded; as its own window it closes as usual.
    LoginDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The key is sent straight to the dialog, so no field needs the focus and an exposed window is
    // enough.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
}

void tst_LoginDialog::whiteBackgroundWithTheSheet()
{
    QVERIFY(applyBuiltInStyleSheet());
    LoginDialog dlg;
    const QImage img = dlg.grab().toImage();
    // Reset before the comparisons, since a failing QCOMPARE returns at once and would leave the
    // sheet on for later tests.
    qApp->setStyleSheet(QString());
    // Both points lie in the 5-pixel margin around the column, where no child can cover the
    // background: in a 300x500 image they are (2, 497) and (297, 250).
    QCOMPARE(QColor(img.pixel(2, img.height() - 3)), QColor(Qt::white));
    QCOMPARE(QColor(img.pixel(img.width() - 3, img.height() / 2)), QColor(Qt::white));
}

VELMORA_TEST_MAIN(tst_LoginDialog)
#include "tst_logindialog.moc"
