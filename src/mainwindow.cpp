#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "logindialog.h"
#include "registerdialog.h"

#ifdef Q_OS_WIN
#  include <QAbstractNativeEventFilter>
#  include <QByteArray>
#  include <QCoreApplication>
#  include <QWindow>

#  include <algorithm>
#  include <climits>

#  include <windows.h>

namespace {

// Windows' fixed border for a window that takes one size only: without the resizable border the
// pointer does not turn into resize arrows at its edge. Windows then no longer asks such a
// window (a pop-up, as Qt makes it) for its size limits before it is resized, so this asks on its
// behalf and keeps a resize requested from outside within them.
class FixedFrame final : public QObject, public QAbstractNativeEventFilter
{
    Q_DISABLE_COPY_MOVE(FixedFrame)

public:
    explicit FixedFrame(QWidget *window) : QObject(window), window(window)
    {
        window->setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        const auto *msg = static_cast<const MSG *>(message);
        if (type != "windows_generic_MSG" || msg->message != WM_WINDOWPOSCHANGING)
            return false;
        // While the native window is still being made, asking for its id would make another.
        const QWindow *handle = window->windowHandle();
        if (!handle || !handle->handle() || reinterpret_cast<HWND>(handle->winId()) != msg->hwnd)
            return false;
        auto *pos = reinterpret_cast<WINDOWPOS *>(msg->lParam);
        if (pos->flags & SWP_NOSIZE)
            return false;
        MINMAXINFO limits {};
        limits.ptMaxTrackSize = { LONG_MAX, LONG_MAX };
        SendMessageW(msg->hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        pos->cx = std::clamp<LONG>(pos->cx, limits.ptMinTrackSize.x, limits.ptMaxTrackSize.x);
        pos->cy = std::clamp<LONG>(pos->cy, limits.ptMinTrackSize.y, limits.ptMaxTrackSize.y);
        return false; // Qt and Windows go on with the size corrected
    }

private:
    QWidget *window;
};

} // namespace
#endif

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
#ifdef Q_OS_WIN
    new FixedFrame(this);
#endif
    login_screen = new LoginDialog();
    setCentralWidget(login_screen);
    login_screen->show();
    connect(login_screen, &LoginDialog::switchRegister, this, &MainWindow::SlotSwitchReg);
    register_screen = new RegisterDialog();
}

MainWindow::~MainWindow()
{
    delete ui;
    delete login_screen;
    login_screen = nullptr;
    delete register_screen;
    register_screen = nullptr;
}

void MainWindow::SlotSwitchReg()
{
    // setCentralWidget() hides the login screen and deletes it later; from here on it is not ours.
    setCentralWidget(register_screen);
    login_screen->hide();
    register_screen->show();
    // The keyboard focus went with the login screen; without this, typing would go nowhere.
    if (QWidget *first = register_screen->findChild<QWidget *>(QStringLiteral("user_edit")))
        first->setFocus(Qt::OtherFocusReason);
    login_screen = nullptr;
}
