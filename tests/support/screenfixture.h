#pragma once

// How the screen tests, the fuzzers and the benchmarks reach into a screen: its widgets found by
// the object names its form gives them, pressed and typed into as a person does. A name the
// screen lacks, or an object of another class, is a fatal error naming both: the form and its
// users disagree, and nothing measured or checked after it would mean anything.

#include "registerdialog.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QWidget>
#include <QtGlobal>

#include <memory>
#include <utility>

class QAbstractButton;
class QLabel;
class QLineEdit;

// Finds the objects of a screen someone else made, such as the one a window shows.
class ScreenFinder
{
public:
    explicit ScreenFinder(QWidget *screen) : root(screen) { }

    QWidget *widget() const { return root; }

    template<typename T>
    T *find(const QString &name) const
    {
        return static_cast<T *>(findNamed(name, T::staticMetaObject));
    }
    QLineEdit *edit(const QString &name) const;
    QAbstractButton *button(const QString &name) const;
    QLabel *label(const QString &name) const;

    // A left click in the middle of the button, with the press and the release.
    void press(const QString &buttonName) const;
    // Types into the field as a person does: ASCII through key clicks, anything else (Chinese,
    // say) committed through the input method, since QTest's key clicks cover Latin-1 only.
    void type(const QString &fieldName, const QString &text) const;

private:
    QObject *findNamed(const QString &name, const QMetaObject &type) const;

    QWidget *root;
};

// A screen of its own, made with the fixture and destroyed with it.
template<typename Screen>
class ScreenFixture : public ScreenFinder
{
    Q_DISABLE_COPY_MOVE(ScreenFixture)

public:
    enum Visibility { Hidden, Shown };

    explicit ScreenFixture(Visibility visibility = Shown)
        : ScreenFixture(std::make_unique<Screen>(), visibility)
    {
    }
    ~ScreenFixture() = default;

    Screen &screen() const { return *owned; }

private:
    ScreenFixture(std::unique_ptr<Screen> screen, Visibility visibility)
        : ScreenFinder(screen.get()), owned(std::move(screen))
    {
        if (visibility == Shown)
            owned->show();
    }

    std::unique_ptr<Screen> owned;
};

// The registration screen, its tip and the replies it has handled.
class RegisterScreen final : public ScreenFixture<RegisterDialog>
{
public:
    explicit RegisterScreen(Visibility visibility = Shown);

    QLabel *tip() const { return tipLabel; }
    QString tipText() const;
    // "normal" (green) or "err" (red).
    QString state() const;

    // Types into the user, e-mail, password, confirmation and code fields.
    void fill(const QString &user, const QString &email, const QString &password,
              const QString &confirmation, const QString &code) const;

    // Waits, for at most timeoutMs, until the screen has handled one reply more than it had
    // at the last wait, and so has shown what it made of it; false if none came. A check waits
    // for this and then compares the tip, so that a wrong text fails at once rather than when
    // a wait for the right text runs out.
    bool waitForNextReply(int timeoutMs = 5000);

private:
    QLabel *tipLabel;
    qint64 handled = 0; // replies the screen has handled
    qint64 waitedFor = 0; // of which a wait has returned
};
