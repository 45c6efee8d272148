// The fair yardstick for the client's start-up: velmora's login screen, the same widgets, texts,
// picture and layout, pixel for pixel (bench_startup compares the two before it times them),
// written by hand: no form, no style sheet, no registration screen built behind it and no
// network manager.

#include "screentexts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>

namespace {

namespace Texts = ScreenTexts::Login;

// White without a style sheet. Not through the palette: children inherit it, and the style
// shades frames and buttons from the window colour.
class WhiteScreen final : public QDialog
{
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::white); }
};

QSpacerItem *vspace()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

QSpacerItem *hspace()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

template<typename W>
W *rowHigh(W *w)
{
    w->setMinimumSize(0, 25);
    w->setMaximumSize(QWIDGETSIZE_MAX, 25);
    return w;
}

QHBoxLayout *field(QWidget *screen, const QString &text, QLineEdit::EchoMode echo)
{
    auto *row = new QHBoxLayout;
    row->addWidget(rowHigh(new QLabel(text, screen)));
    auto *edit = rowHigh(new QLineEdit(screen));
    edit->setEchoMode(echo);
    row->addWidget(edit);
    return row;
}

QHBoxLayout *centredButton(QWidget *screen, const QString &text)
{
    auto *row = new QHBoxLayout;
    row->addItem(hspace());
    auto *button = new QPushButton(text, screen);
    button->setMinimumSize(100, 30);
    row->addWidget(button);
    row->addItem(hspace());
    return row;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    auto *screen = new WhiteScreen;
    screen->setFixedSize(300, 500);
    auto *inner = new QVBoxLayout;
    inner->setContentsMargins(5, 5, 5, 5);

    auto *pictureBox = new QWidget(screen);
    auto *pictureLayout = new QGridLayout(pictureBox);
    auto *picture = new QLabel(pictureBox);
    picture->setPixmap(QPixmap(QStringLiteral(":/res/ice.png")));
    picture->setAlignment(Qt::AlignCenter);
    pictureLayout->addWidget(picture, 0, 0);
    inner->addWidget(pictureBox);
    inner->addItem(vspace());

    inner->addLayout(field(screen, Texts::userLabel, QLineEdit::Normal));
    inner->addLayout(field(screen, Texts::passwordLabel, QLineEdit::Password));
    auto *forgotten = new QHBoxLayout;
    forgotten->addItem(hspace());
    forgotten->addWidget(rowHigh(new QLabel(Texts::forgotPassword, screen)));
    inner->addLayout(forgotten);
    inner->addItem(vspace());
    inner->addLayout(centredButton(screen, Texts::loginButton));
    inner->addLayout(centredButton(screen, Texts::registerButton));
    inner->addItem(vspace());
    (new QVBoxLayout(screen))->addLayout(inner);

    QMainWindow window;
    window.setFixedSize(300, 500);
    window.setWindowTitle(ScreenTexts::Window::title);
    window.setMenuBar(new QMenuBar);
    window.setStatusBar(new QStatusBar);
    window.setCentralWidget(screen);
    window.show();
    return app.exec();
}
