#pragma once

// A private X server for tests that run a real program in a real window, and the few requests
// a window manager and a person would make of that window.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

#include <xcb/xcb.h>

class QProcess;

// Should ctest kill a test on a timeout, the X server and programs it started must not live on.
void dieWithParent();

class XDisplay final
{
    Q_DISABLE_COPY_MOVE(XDisplay)

public:
    explicit XDisplay(const QByteArray &name);
    ~XDisplay();

    bool isValid() const { return root != XCB_WINDOW_NONE; }

    // A viewable child of the root whose title is exactly `title` (no window manager
    // reparents it here).
    xcb_window_t findMappedWindow(const QByteArray &title) const;
    QSize size(xcb_window_t window) const;
    // Minimum and maximum size from WM_NORMAL_HINTS; invalid sizes where a bound is not given.
    std::pair<QSize, QSize> sizeBounds(xcb_window_t window) const;
    // What a window manager sends when the user clicks the close button of the frame.
    void sendDeleteWindow(xcb_window_t window) const;
    // What the window shows; assumes the 32 bits per pixel of a 24-bit-deep Xvfb screen.
    QImage grab(xcb_window_t window) const;
    // For a failure message: saves what the window shows into the temporary folder and says
    // where, or says nothing when it cannot.
    QByteArray saveGrab(xcb_window_t window, const QString &name) const;
    // Without a window manager nobody else gives the window the keyboard.
    void focus(xcb_window_t window) const;

private:
    xcb_atom_t atom(const char *name) const;
    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const;
    QByteArray windowTitle(xcb_window_t window) const;

    xcb_connection_t *connection;
    xcb_window_t root = XCB_WINDOW_NONE;
};

// Xvfb on a display it picks itself (-displayfd), so parallel runs never share one.
class XServer final
{
    Q_DISABLE_COPY_MOVE(XServer)

public:
    XServer();
    ~XServer();

    // Starts the server and connects to it; on failure says why in errorString().
    bool start(int timeoutMs);
    QByteArray displayName() const { return display; } // ":N"
    XDisplay &x() const { return *connection; }
    QString errorString() const { return error; }

    // XTest input through xdotool to whatever window has the keyboard; false (with a warning)
    // when xdotool fails.
    bool xdotool(const QStringList &args, int timeoutMs) const;
    // Each command in turn, each within timeoutMs; false at the first that fails.
    bool xdotool(const QList<QStringList> &commands, int timeoutMs) const;

private:
    std::unique_ptr<QProcess> process;
    std::unique_ptr<XDisplay> connection;
    QByteArray display;
    QString error;
};

// xdotool commands: keys pressed one by one, and text typed.
QStringList keys(const QStringList &names);
QStringList typed(const QString &text);
