#pragma once

// The real program as the whole-program tests run it, the Linux build or the Windows one under
// Wine, on a private X server (xsession.h): started, waited for until its window shows, heard,
// looked at when something fails, and closed the way a window manager closes it. Each step says
// what went wrong, with what the program wrote, or nothing when all went well: a QtTest function
// fails with it (VERIFY_STEP), a test that gathers findings keeps it.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtGlobal>

#include <memory>
#include <utility>

#include <xcb/xcb.h>

class QProcess;
class XServer;

// What to run, and how; the harness adds the X server's DISPLAY.
struct ProgramStart
{
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;
    QString workingDirectory; // empty: this process's
};

// The Linux build as a person starts it: on Qt's X11 platform even where this process runs
// offscreen (as CTest runs it), with its log lines on standard error, where the checks read them.
ProgramStart nativeStart(const QString &executable);

class WholeProgram final
{
    Q_DISABLE_COPY_MOVE(WholeProgram)

public:
    explicit WholeProgram(const XServer &server);
    // Kills a program still running, so a failed test leaves nothing behind.
    ~WholeProgram();

    // Starts it and waits, within timeoutMs, until its window titled "Velmora" is mapped and
    // painted, then gives that window the keyboard.
    QByteArray launch(const ProgramStart &start, int timeoutMs);
    xcb_window_t window() const { return shown; }

    // All it has written so far, to each stream and to both (labelled, for a failure message).
    QByteArray standardOutput();
    QByteArray standardError();
    QByteArray output();
    // For a failure in the middle of a dialogue: what the window showed, saved as a picture,
    // and what the program said.
    QByteArray diagnosis();

    // Sends what a window manager sends when the user clicks the close button, and checks that
    // the program ends within timeoutMs as it should: normally, with exit code 0, having logged
    // "open success" once and its singleton's destruct line destructLines times.
    QByteArray closeAndCheckExit(int timeoutMs, int destructLines = 1);

private:
    bool painted() const;
    QByteArray stopped() const;

    const XServer &server;
    std::unique_ptr<QProcess> process;
    QByteArray out, err;
    xcb_window_t shown = XCB_WINDOW_NONE;
};

// What a window shows, read from a picture of it (XDisplay::grab) as a person reads it.
bool isWhite(QRgb p);
int countPixels(const QImage &image, const QRect &area, bool (*test)(QRgb));
// The vertical extents of the runs of rows in which column x passes `test`, top to bottom;
// runs shorter than minHeight (text, borders) are left out.
QList<std::pair<int, int>> runsInColumn(const QImage &image, int x, bool (*test)(QRgb),
                                        int minHeight);
// The registration screen's tip, the band above its line edits (and their frames), which are the
// white boxes of a column through them; a null image where the picture shows another screen (the
// login screen is white where the registration screen has the default background).
QImage registrationTip(const QImage &window);

// The xdotool command that takes the login screen, as it opens with the user field focused, to
// the registration screen: past the password field and the login button to the register button.
QStringList keysToRegistration();

// Fails the test function with what a step found wrong, if anything.
#define VERIFY_STEP(step)                                                                          \
  do {                                                                                             \
    const QByteArray wrong_ = (step);                                                              \
    if (!wrong_.isEmpty())                                                                         \
      QFAIL(wrong_.constData());                                                                   \
  } while (false)
