/*
 * Applies the style sheet from the program's resources before the window is built, then runs the
 * event loop; if it cannot be opened, the program starts unstyled.
 */
#include "mainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QString>

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    QFile qss(QStringLiteral(":/style/stylesheet.qss"));
    if (qss.open(QIODeviceBase::ReadOnly)) {
        qDebug("open success");
        const QString style = QString::fromLatin1(qss.readAll());
        a.setStyleSheet(style);
        qss.close();
    } else {
        qDebug("Open failed");
    }
    MainWindow w;
    w.show();
    return a.exec();
}
