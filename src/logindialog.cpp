/*
 * Masks the password, turns a click on the registration button into the switchRegister signal, and
 * leaves Escape to the rule the screens share.
 */
#include "logindialog.h"
#include "ui_logindialog.h"

#include "global.h"

#include <QLineEdit>
#include <QPushButton>

LoginDialog::LoginDialog(QWidget *parent) : QDialog(parent), ui(new Ui::LoginDialog)
{
    ui->setupUi(this);
    ui->pass_edit->setEchoMode(QLineEdit::Password);
    connect(ui->reg_btn, &QPushButton::clicked, this, &LoginDialog::switchRegister);
}

LoginDialog::~LoginDialog()
{
    delete ui;
}

void LoginDialog::reject()
{
    rejectUnlessEmbedded(this);
}
