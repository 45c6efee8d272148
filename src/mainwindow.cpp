#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "logindialog.h"
#include "registerdialog.h"

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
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
