#pragma once

#include <QDialog>

QT_BEGIN_NAMESPACE
namespace Ui {
class LoginDialog;
}
QT_END_NAMESPACE

// The first screen: a picture, user name and password, and the button that leads to registration.
class LoginDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoginDialog)

public:
    explicit LoginDialog(QWidget *parent = nullptr);
    ~LoginDialog() override;

    void reject() override;

signals:
    void switchRegister();

private:
    Ui::LoginDialog *ui;
};
