/*
 * Runs a private Xvfb, talks to it over xcb and sends it keyboard input through xdotool.
 * XServer::start must succeed first: it launches the server, learns its display number and opens
 * the XDisplay connection on it. XDisplay's queries send a request and wait for the reply, and a
 * failed one comes back as an empty value, not as an error. Keys go to whichever window has the
 * focus, so focus comes before xdotool.
 */
#include "xsession.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtGlobal>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>

namespace {

// xcb allocates replies with malloc, so they must be released with free, not delete.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

} // namespace

// SIGTERM lets the X server remove its socket and lock file.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// xcb_connect returns an object even when it fails, so the error must be asked for, and the
// destructor must disconnect in that case too.
XDisplay::XDisplay(const QByteArray &name) : connection(xcb_connect(name.constData(), nullptr))
{
    if (xcb_connection_has_error(connection))
        return;
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

XDisplay::~XDisplay()
{
    xcb_disconnect(connection);
}

// Looks only at direct children of the root, which is enough while no window manager puts windows
// inside frames. A window that vanishes between the two requests yields no attributes and is
// skipped. The title must match exactly.
xcb_window_t XDisplay::findMappedWindow(const QByteArray &title) const
{
    XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return XCB_WINDOW_NONE;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE
            && windowTitle(children[i]) == title)
            return children[i];
    }
    return XCB_WINDOW_NONE;
}

QSize XDisplay::size(xcb_window_t window) const
{
    XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    return geometry ? QSize(geometry->width, geometry->height) : QSize();
}

std::pair<QSize, QSize> XDisplay::sizeBounds(xcb_window_t window) const
{
    const QByteArray hints = property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
    constexpr int fields = 9; // flags, x, y, width, height, min w/h, max w/h
    if (hints.size() < int(fields * sizeof(quint32)))
        return {};
    quint32 v[fields];
    std::memcpy(v, hints.constData(), sizeof v);
    constexpr quint32 minSizeFlag = 1 << 4, maxSizeFlag = 1 << 5;
    // A bound whose flag is unset comes back as an invalid QSize: flags of 16 give a minimum only,
    // 48 give both.
    return { v[0] & minSizeFlag ? QSize(int(v[5]), int(v[6])) : QSize(),
             v[0] & maxSizeFlag ? QSize(int(v[7]), int(v[8])) : QSize() };
}

void XDisplay::sendDeleteWindow(xcb_window_t window) const
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, false, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&event));
    // No reply is awaited, so without the flush the event could stay in xcb's buffer.
    xcb_flush(connection);
}

QImage XDisplay::grab(xcb_window_t window) const
{
    const QSize s = size(window);
    XcbReply<xcb_get_image_reply_t> reply(
            xcb_get_image_reply(connection,
                                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                              uint16_t(s.width()), uint16_t(s.height()), ~0u),
                                nullptr));
    // The image is read at 4 bytes per pixel, so 400 x 300 needs 480000 bytes; fewer would let
    // QImage read past the reply.
    if (!reply || xcb_get_image_data_length(reply.get()) < s.width() * s.height() * 4)
        return {};
    // QImage only wraps the reply's memory, which is freed on return, hence the deep copy.
    return QImage(xcb_get_image_data(reply.get()), s.width(), s.height(), s.width() * 4,
                  QImage::Format_RGB32)
            .copy();
}

QByteArray XDisplay::saveGrab(xcb_window_t window, const QString &name) const
{
    const QString file = QDir::temp().filePath(name + QStringLiteral(".png"));
    const QImage picture = grab(window);
    if (picture.isNull() || !picture.save(file))
        return {};
    return "the window at that moment: " + file.toLocal8Bit() + '\n';
}

void XDisplay::focus(xcb_window_t window) const
{
    // The window must be viewable by now, or the server refuses the request.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    // A round trip, so the focus has moved before xdotool's first key arrives.
    XcbReply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

xcb_atom_t XDisplay::atom(const char *name) const
{
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, false, uint16_t(std::strlen(name)), name),
            nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QByteArray XDisplay::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const
{
    // The length counts 4-byte units, so at most 4096 bytes are returned. A missing property, or
    // one of another type, gives an empty array.
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, false, window, name, type, 0, 1024), nullptr));
    if (!reply)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

QByteArray XDisplay::windowTitle(xcb_window_t window) const
{
    const QByteArray netName = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    return netName.isEmpty() ? property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : netName;
}

XServer::XServer() = default;

XServer::~XServer()
{
    // Disconnects while the server still runs, then gives it 5 seconds to end before killing it.
    connection.reset();
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished();
        }
    }
}

bool XServer::start(int timeoutMs)
{
    process = std::make_unique<QProcess>();
    process->setChildProcessModifier(dieWithParent);
    // With -displayfd 1 the server picks a free display number itself and writes it to standard
    // output, so tests running side by side do not collide. The depth of 24 gives the 4-byte
    // pixels that grab expects.
    process->start(QStringLiteral("Xvfb"),
                   { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1024x768x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp") });
    if (!process->waitForStarted()) {
        error = QStringLiteral("cannot run Xvfb (Debian package xvfb): ") + process->errorString();
        return false;
    }
    // It writes the number once it accepts connections.
    QDeadlineTimer deadline(timeoutMs);
    // Waits for a whole line, so the number is not read half written, in slices of at most 100 ms,
    // so that an early exit is noticed.
    while (!process->canReadLine() && process->state() == QProcess::Running
           && !deadline.hasExpired())
        process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 100)));
    const QByteArray number = process->readLine().trimmed();
    if (number.isEmpty()) {
        error = QStringLiteral("Xvfb did not report its display: ")
                + QString::fromLocal8Bit(process->readAllStandardError());
        return false;
    }
    // The line "99" becomes the display name ":99".
    display = ':' + number;
    connection = std::make_unique<XDisplay>(display);
    if (!connection->isValid()) {
        error = QStringLiteral("cannot connect to Xvfb on ") + QString::fromLatin1(display);
        return false;
    }
    return true;
}

bool XServer::xdotool(const QStringList &args, int timeoutMs) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this the keys would go to the display this process inherited.
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted()) {
        qWarning("cannot run xdotool (Debian package xdotool): %s", qPrintable(p.errorString()));
        return false;
    }
    // On a timeout, leaving the function destroys p, which kills xdotool.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit
        || p.exitCode() != 0) {
        qWarning("xdotool %s failed: %s", qPrintable(args.join(u' ')),
                 p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool XServer::xdotool(const QList<QStringList> &commands, int timeoutMs) const
{
    // Stops at the first failure. The timeout applies to each command, so three commands at 5000
    // ms may take 15 seconds.
    for (const QStringList &command : commands) {
        if (!xdotool(command, timeoutMs))
            return false;
    }
    return true;
}

QStringList keys(const QStringList &names)
{
    // The delay is in milliseconds between keys: Tab and space give "key --delay 60 Tab space".
    return QStringList { QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60") }
    + names;
}

QStringList typed(const QString &text)
{
    // No shell is involved, so text with spaces stays one argument and needs no quoting.
    return { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text };
}
