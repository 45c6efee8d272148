// The yardstick for the client's start-up: the least a Qt Widgets program with the same fixed
// window does.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setFixedSize(300, 500);
    window.show();
    return app.exec();
}
