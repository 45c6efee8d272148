#pragma once

#include "global.h"

#include <QDialog>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>

QT_BEGIN_NAMESPACE
namespace Ui {
class RegisterDialog;
}
QT_END_NAMESPACE

// The registration screen: checks what was typed, asks the service for a verification code or
// a new account, and shows every outcome as one green or red tip.
class RegisterDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RegisterDialog)

public:
    explicit RegisterDialog(QWidget *parent = nullptr);
    ~RegisterDialog() override;

    void displayTip(QString text, bool ok);
    void reject() override;

private slots:
    void on_get_code_clicked();
    void slot_reg_mod_finish(ReqId id, QString res, ErrorCodes err);
    void on_confirm_btn_clicked();

private:
    void initHttpHandlers();

    Ui::RegisterDialog *ui;
    QMap<ReqId, std::function<void(const QJsonObject &)>> reply_handlers;
};
