// Linked into each start-up benchmark program, unchanged code of each beside it: when the first
// top-level window has been painted, prints the monotonic clock ("first-paint <ns>") and quits,
// so main() returns the way it does when the user closes the window. With VELMORA_FIRSTPAINT_GRAB
// set to a file name, it first saves the window as painted then, as the display server has it.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

class FirstPaint final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!seen && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->isWindow()) {
            seen = true;
            // Queued: the children of the window paint in the same pass, before this runs.
            QTimer::singleShot(0, this, [window = QPointer(static_cast<QWidget *>(watched))] {
                timespec now {};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("first-paint %lld\n",
                            static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stdout);
                const QString grab = qEnvironmentVariable("VELMORA_FIRSTPAINT_GRAB");
                if (!grab.isEmpty() && window
                    && !window->screen()->grabWindow(window->winId()).save(grab, "PNG"))
                    std::fprintf(stderr, "cannot save the window to %s\n", qPrintable(grab));
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    bool seen = false;
};

void installProbe()
{
    QCoreApplication::instance()->installEventFilter(new FirstPaint(QCoreApplication::instance()));
}

} // namespace

// Runs as the application object is made, before main() creates any window.
Q_COREAPP_STARTUP_FUNCTION(installProbe)
