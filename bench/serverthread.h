#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

// A thread of its own for a benchmark's servers, so that serving costs the measured thread
// nothing. What run() is given runs there, and run() returns once it has; what was made there is
// to be deleted there, through run(), before this goes.
class ServerThread final
{
    Q_DISABLE_COPY_MOVE(ServerThread)

public:
    ServerThread()
    {
        context.moveToThread(&thread);
        thread.start();
    }
    ~ServerThread()
    {
        thread.quit();
        thread.wait();
    }

    template<typename F>
    void run(F f)
    {
        QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
    }

private:
    QThread thread;
    QObject context;
};
