#pragma once

// Helpers shared by the screen tests: rendered colours and the application style sheet.

#include "testsupport.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QSpacerItem>
#include <QStringList>
#include <QLineEdit>
#include <QAbstractButton>
#include <QString>
#include <QTest>
#include <QTranslator>
#include <QWidget>

#include <initializer_list>

namespace WidgetTesting {

enum class Hue { Green, Red, Dark, Other };

// Classifies a text pixel: the sheet's "green" is (0,128,0) and "red" (255,0,0); anti-aliased
// edges blend them with the background, so judge by which channel dominates.
inline Hue hueOf(QRgb px)
{
    const int r = qRed(px), g = qGreen(px), b = qBlue(px);
    if (g > r + 40 && g > b + 40)
        return Hue::Green;
    if (r > g + 60 && r > b + 60)
        return Hue::Red;
    if (r < 120 && g < 120 && b < 120 && qAbs(r - g) < 20 && qAbs(g - b) < 20)
        return Hue::Dark;
    return Hue::Other;
}

struct HueCount
{
    int green = 0;
    int red = 0;
    int dark = 0;
};

inline HueCount countHues(const QImage &picture)
{
    const QImage img = picture.convertToFormat(QImage::Format_RGB32);
    HueCount c;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            switch (hueOf(img.pixel(x, y))) {
            case Hue::Green:
                ++c.green;
                break;
            case Hue::Red:
                ++c.red;
                break;
            case Hue::Dark:
                ++c.dark;
                break;
            case Hue::Other:
                break;
            }
        }
    }
    return c;
}

inline HueCount countHues(QWidget *w)
{
    return countHues(w->grab().toImage());
}

// Applies the built-in sheet the way the program does at start; false if it is missing.
inline bool applyBuiltInStyleSheet()
{
    QFile f(QStringLiteral(":/style/stylesheet.qss"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    qApp->setStyleSheet(QString::fromLatin1(f.readAll()));
    return true;
}

// Answers every lookup with "context|source", so a test sees which context each text used.
class ContextTranslator final : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        return QString::fromUtf8(context) + QLatin1Char('|') + QString::fromUtf8(sourceText);
    }
    bool isEmpty() const override { return false; }
};

// Describes a layout item: a widget or layout by name (a layout with its items when nested is
// set), a spacer by its size hint and its horizontal/vertical policies.
inline QString describeItem(QLayoutItem *item, bool nested = false)
{
    if (QSpacerItem *s = item->spacerItem()) {
        const QSizePolicy p = s->sizePolicy();
        return QStringLiteral("spacer %1x%2 %3/%4")
                .arg(s->sizeHint().width())
                .arg(s->sizeHint().height())
                .arg(int(p.horizontalPolicy()))
                .arg(int(p.verticalPolicy()));
    }
    if (QWidget *w = item->widget())
        return w->objectName();
    if (!nested)
        return item->layout()->objectName();
    QStringList inner;
    for (int i = 0; i < item->layout()->count(); ++i)
        inner << describeItem(item->layout()->itemAt(i), true);
    return item->layout()->objectName() + QLatin1Char('(') + inner.join(QLatin1Char(','))
            + QLatin1Char(')');
}

// Checks one object of a form: its class, parent, size limits, visible text, and what it tells
// a screen reader: its accessible name and, for a label, the buddy it names. Size limits of
// (-1, -1) mean "the toolkit's defaults" (0 x 0 and 16777215 x 16777215).
inline void checkFormObject(QWidget *root, const QString &name, const QByteArray &className,
                            const QString &parentName, QSize minSize, QSize maxSize,
                            const QString &text, const QString &buddy,
                            const QString &accessibleName)
{
    QWidget *w = root->objectName() == name ? root : root->findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(QByteArray(w->metaObject()->className()), className);
    if (w != root) {
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parentName);
    }
    const QSize defaultMax(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QCOMPARE(w->minimumSize(), minSize.isValid() ? minSize : QSize(0, 0));
    QCOMPARE(w->maximumSize(), maxSize.isValid() ? maxSize : defaultMax);
    if (auto label = qobject_cast<QLabel *>(w))
        COMPARE_TEXT(label->text(), text);
    else if (auto button = qobject_cast<QAbstractButton *>(w))
        COMPARE_TEXT(button->text(), text);
    else if (auto edit = qobject_cast<QLineEdit *>(w))
        COMPARE_TEXT(edit->text(), text);
    else if (w == root)
        COMPARE_TEXT(w->windowTitle(), text);
    if (auto label = qobject_cast<QLabel *>(w))
        QCOMPARE(label->buddy() ? label->buddy()->objectName() : QString(), buddy);
    else
        QVERIFY2(buddy.isEmpty(), "only a label has a buddy");
    COMPARE_TEXT(w->accessibleName(), accessibleName);
}

// One row of a form table: an object of the form and what checkFormObject expects of it. An
// invalid size stands for the toolkit's default. The root has no parent name; its row is
// tagged "dialog", the others by their object names.
struct FormObject
{
    const char *name;
    const char *className;
    const char *parentName = "";
    QSize minSize = {};
    QSize maxSize = {};
    QString text = QString();
    const char *buddy = "";
    QString accessibleName = QString();
};

// The columns of a form table, a row per object named for it, and its check, shared by the
// screens' tests.
inline void addFormObjectRows(std::initializer_list<FormObject> objects)
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QSize>("minSize");
    QTest::addColumn<QSize>("maxSize");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("buddy");
    QTest::addColumn<QString>("accessibleName");
    for (const FormObject &o : objects) {
        QTest::newRow(*o.parentName ? o.name : "dialog")
                << QString::fromUtf8(o.name) << QByteArray(o.className)
                << QString::fromUtf8(o.parentName) << o.minSize << o.maxSize << o.text
                << QString::fromUtf8(o.buddy) << o.accessibleName;
    }
}

inline void checkFetchedFormObject(QWidget *root)
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(QString, parentName);
    QFETCH(QSize, minSize);
    QFETCH(QSize, maxSize);
    QFETCH(QString, text);
    QFETCH(QString, buddy);
    QFETCH(QString, accessibleName);
    checkFormObject(root, name, className, parentName, minSize, maxSize, text, buddy,
                    accessibleName);
}

// Where the keyboard goes: the object names of the widgets that have the focus after each of
// `presses` real Tab key presses, starting from `first`. The window must be active.
inline QStringList tabWalk(QWidget *first, int presses)
{
    first->setFocus(Qt::TabFocusReason);
    QStringList seen;
    for (int i = 0; i < presses; ++i) {
        QWidget *focused = QApplication::focusWidget();
        if (!focused)
            break;
        QTest::keyClick(focused, Qt::Key_Tab);
        focused = QApplication::focusWidget();
        seen << (focused ? focused->objectName() : QStringLiteral("(nothing)"));
    }
    return seen;
}

} // namespace WidgetTesting
