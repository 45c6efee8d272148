/*
 * Runs a program on the given X server, watches its window over the X connection and asks it to
 * close, reporting failure as text and success as an empty array. launch comes first: it creates
 * the process and finds the window that the later steps use. Output is drained into two buffers
 * that grow until the next launch, so late checks still see early lines. The free functions at the
 * end work on pictures alone and keep no state.
 */
#include "wholeprogram.h"

#include "testsupport.h"
#include "xsession.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>

ProgramStart nativeStart(const QString &executable)
{
    ProgramStart start;
    start.program = executable;
    start.environment = QProcessEnvironment::systemEnvironment();
    start.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // closeAndCheckExit looks for a log line on standard error, which is a pipe here, so Qt must
    // not send its messages elsewhere.
    start.environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    return start;
}

WholeProgram::WholeProgram(const XServer &server) : server(server) { }

WholeProgram::~WholeProgram()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
}

QByteArray WholeProgram::launch(const ProgramStart &start, int timeoutMs)
{
    // One budget for both waits below: with 10000 ms, a window found after 4000 ms leaves about
    // 6000 ms for painting.
    const QDeadlineTimer deadline(timeoutMs);
    // Replacing an earlier QProcess kills its program if it still runs; the resets below keep that
    // run's output and window out of this one.
    process = std::make_unique<QProcess>();
    out.clear();
    err.clear();
    shown = XCB_WINDOW_NONE;
    process->setChildProcessModifier(dieWithParent);
    QProcessEnvironment environment = start.environment;
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(server.displayName()));
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(start.workingDirectory);
    process->setStandardInputFile(QProcess::nullDevice()); // it reads nothing
    process->start(start.program, start.arguments);
    if (!process->waitForStarted())
        return "cannot start " + start.program.toLocal8Bit() + ": "
                + process->errorString().toLocal8Bit();

    const XDisplay &x = server.x();
    // The state changes while QTest::qWaitFor processes events, so an early end cuts the waits
    // below short.
    const auto ended = [this] { return process->state() == QProcess::NotRunning; };
    // Either the window or the program's end says what became of it.
    (void)QTest::qWaitFor(
            [&] {
                shown = x.findMappedWindow("Velmora");
                return shown != XCB_WINDOW_NONE || ended();
            },
            int(deadline.remainingTime()));
    if (shown == XCB_WINDOW_NONE) {
        const QByteArray why = ended()
                ? stopped()
                : "it was still running after " + QByteArray::number(timeoutMs) + " ms";
        return "no window titled Velmora was mapped; " + why + '\n' + output();
    }
    x.focus(shown); // without a window manager nobody else gives it the keyboard
    // The wait also succeeds when the program ends, so that is tested again: one that painted and
    // then quit still fails.
    if (!QTest::qWaitFor([&] { return painted() || ended(); }, int(deadline.remainingTime()))
        || ended())
        return "its window was mapped but not painted" + (ended() ? "; " + stopped() : QByteArray())
                + '\n' + diagnosis();
    return {};
}

// Mapped is not yet painted: the login screen, where the program opens, is white once drawn.
bool WholeProgram::painted() const
{
    const QImage picture = server.x().grab(shown);
    if (picture.isNull())
        return false;
    const QRgb p = picture.pixel(5, 5);
    return qRed(p) > 250 && qGreen(p) > 250 && qBlue(p) > 250;
}

QByteArray WholeProgram::stopped() const
{
    // The exit code has a meaning only after a normal exit.
    if (process->exitStatus() != QProcess::NormalExit)
        return "it crashed";
    return "it quit with exit code " + QByteArray::number(process->exitCode());
}

QByteArray WholeProgram::standardOutput()
{
    // Reading empties the process's buffer, so new bytes are appended to those taken by earlier
    // calls; otherwise a second caller would miss them.
    if (process)
        out += process->readAllStandardOutput();
    return out;
}

QByteArray WholeProgram::standardError()
{
    if (process)
        err += process->readAllStandardError();
    return err;
}

QByteArray WholeProgram::output()
{
    return "program stdout:\n" + standardOutput() + "\nprogram stderr:\n" + standardError();
}

QByteArray WholeProgram::diagnosis()
{
    // Gives each function and data row its own picture: a row tagged "two words" ends the name in
    // "-two_words".
    QString name = QCoreApplication::applicationName() + u'-'
            + QLatin1String(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        name += u'-' + QString::fromUtf8(QTest::currentDataTag()).replace(u' ', u'_');
    return server.x().saveGrab(shown, name) + output();
}

QByteArray WholeProgram::closeAndCheckExit(int timeoutMs, int destructLines)
{
    if (shown == XCB_WINDOW_NONE)
        return "there is no window to close";
    server.x().sendDeleteWindow(shown);
    if (!QTest::qWaitFor([this] { return process->state() == QProcess::NotRunning; }, timeoutMs))
        return "the program did not quit after WM_DELETE_WINDOW\n" + diagnosis();
    // Collects all deviations, so that one run can report a bad exit and a wrong count together.
    QByteArrayList wrong;
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        wrong << stopped();
    const int opened = countLines(standardError(), "open success");
    if (opened != 1)
        wrong << "it logged \"open success\" " + QByteArray::number(opened) + " times, not once";
    // Standard output alone, so that nothing Wine prints can stand in for the line.
    const int destructed = countLines(standardOutput(), "this is Singleton destruct");
    if (destructed != destructLines)
        wrong << "it wrote \"this is Singleton destruct\" " + QByteArray::number(destructed)
                        + " times, not " + QByteArray::number(destructLines);
    return wrong.isEmpty() ? QByteArray() : wrong.join("; ") + '\n' + output();
}

bool isWhite(QRgb p)
{
    return qRed(p) > 250 && qGreen(p) > 250 && qBlue(p) > 250;
}

int countPixels(const QImage &image, const QRect &area, bool (*test)(QRgb))
{
    int n = 0;
    // Clipping keeps pixel() inside the picture; an area wholly outside it, or a null image,
    // counts 0.
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x)
            n += test(image.pixel(x, y));
    }
    return n;
}

QList<std::pair<int, int>> runsInColumn(const QImage &image, int x, bool (*test)(QRgb),
                                        int minHeight)
{
    QList<std::pair<int, int>> runs;
    int start = -1;
    // Goes one row past the end, where no pixel is read, to close a run touching the bottom edge.
    // With 15 rows, of which 3 to 14 pass, the run closes at y = 15; its height of 12 meets a
    // minHeight of 10 and gives { 3, 14 }. x must lie within the picture.
    for (int y = 0; y <= image.height(); ++y) {
        const bool in = y < image.height() && test(image.pixel(x, y));
        if (in && start < 0)
            start = y;
        if (!in && start >= 0) {
            if (y - start >= minHeight)
                runs.append({ start, y - 1 });
            start = -1;
        }
    }
    return runs;
}

QImage registrationTip(const QImage &window)
{
    // Near the right end of the fields, where the text typed into them does not reach; "获取" is
    // beside the code field there.
    const int column = window.width() - 25;
    // Widths under 30 are turned away before the pixel at x = 5 is read.
    if (window.isNull() || column < 5 || isWhite(window.pixel(5, 5)))
        return {};
    const QList<std::pair<int, int>> fields = runsInColumn(window, column, isWhite, 10);
    // Clear of the first field's frame, which shows where the focus is.
    constexpr int frame = 6;
    if (fields.size() < 4 || fields.constFirst().first <= frame)
        return {};
    // The check above leaves at least one row: a first field starting at row 60 gives rows 0 to
    // 53.
    return window.copy(0, 0, window.width(), fields.constFirst().first - frame);
}

QStringList keysToRegistration()
{
    // Counted from the focus at opening, so these keys work only before anything else has moved
    // it.
    const QString tab = QStringLiteral("Tab");
    return keys({ tab, tab, tab, QStringLiteral("space") });
}
