#pragma once

#include <QMainWindow>

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

class LoginDialog;
class RegisterDialog;

// The one top-level window; it hosts one account screen at a time as its central widget.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

public slots:
    void SlotSwitchReg();

private:
    Ui::MainWindow *ui;
    LoginDialog *login_screen = nullptr;
    RegisterDialog *register_screen = nullptr;
};
