/*
 * Checks the form on a button click and either shows the first failure as a tip or posts the
 * fields as JSON through the shared HttpMgr, tagged with a request id. The click handlers do not
 * wait: the outcome arrives later in slot_reg_mod_finish(), which reports network and parse
 * failures itself. Other replies go to the handler that initHttpHandlers() stored under the same
 * id, and that handler judges the reply's error member.
 */
#include "registerdialog.h"
#include "ui_registerdialog.h"

#include "httpmgr.h"

#include <QAccessible>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QUrl>

RegisterDialog::RegisterDialog(QWidget *parent) : QDialog(parent), ui(new Ui::RegisterDialog)
{
    // Besides building the widgets, this connects the on_..._clicked slots by object name, so
    // renaming a button or its slot on one side alone breaks the link.
    ui->setupUi(this);
    ui->err_tip->setProperty("state", QStringLiteral("normal"));
    refresh_style(ui->err_tip);
    ui->pass_edit->setEchoMode(QLineEdit::Password);
    ui->confirm_edit->setEchoMode(QLineEdit::Password);

    // HttpMgr can outlive this screen; with the screen as receiver, Qt drops the connection on
    // destruction and a late reply finds nobody to call.
    connect(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish, this,
            &RegisterDialog::slot_reg_mod_finish);
    initHttpHandlers();
}

RegisterDialog::~RegisterDialog()
{
    delete ui;
}

void RegisterDialog::displayTip(QString text, bool ok)
{
    // QLabel tells assistive technology only of a text that differs; a message repeated (or
    // repeated in the other state) is news to a person who cannot see the tip too.
    const bool sameText = ui->err_tip->text() == text;
    // The property has to change before refresh_style(), which matches the style sheet against the
    // value it finds then.
    ui->err_tip->setProperty("state", ok ? QStringLiteral("normal") : QStringLiteral("err"));
    ui->err_tip->setText(text);
    refresh_style(ui->err_tip);
#if QT_CONFIG(accessibility)
    if (sameText) {
        QAccessibleEvent announce(ui->err_tip, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&announce);
    }
#else
    Q_UNUSED(sameText);
#endif
}

void RegisterDialog::reject()
{
    rejectUnlessEmbedded(this);
}

void RegisterDialog::initHttpHandlers()
{
    // Builds one handler per success text. The text is captured by value because the handlers run
    // long after this function has returned.
    const auto handlerShowing = [this](const QString &success) {
        return [this, success](const QJsonObject &json) {
            // Only the number 0 is a success. A value toInt() cannot represent (a string, a
            // boolean, a fraction, a number past 32 bits) is a refusal, not a silent 0; an
            // absent or null member still means 0.
            const QJsonValue error = json.value(QLatin1String("error"));
            const bool refused = !error.isUndefined() && !error.isNull()
                    && !(error.isDouble() && error.toDouble() == 0);
            if (refused) {
                displayTip(tr("参数错误"), false);
                return;
            }
            const QString email = json.value(QLatin1String("email")).toString();
            displayTip(success, true);
            qDebug().noquote().nospace() << "email is " << email;
        };
    };
    reply_handlers.insert(REQ_VARIFY_CODE, handlerShowing(tr("验证码已发送至邮箱，请注意查收")));
    reply_handlers.insert(REQ_REGISTER, handlerShowing(tr("用户注册成功")));
}

void RegisterDialog::on_get_code_clicked()
{
    qDebug() << "get_code clicked";
    const QString email = ui->email_edit->text();
    static const QRegularExpression pattern(QStringLiteral(R"([\w.%+-]+@[\w.-]+\.[a-zA-Z]{2,})"));
    if (!pattern.match(email).hasMatch()) {
        displayTip(tr("邮箱地址不正确"), false);
        return;
    }
    QJsonObject json;
    json[QLatin1String("email")] = email;
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + QLatin1String("/get_varifycode")), json,
                                     REQ_VARIFY_CODE, MOD_REGISTER);
}

void RegisterDialog::on_confirm_btn_clicked()
{
    const QString user = ui->user_edit->text();
    const QString email = ui->email_edit->text();
    const QString passwd = ui->pass_edit->text();
    const QString confirm = ui->confirm_edit->text();
    const QString varifycode = ui->varify_edit->text();
    // In this order; only the first failure is shown.
    const struct
    {
        bool failed;
        // QT_TR_NOOP only marks the text for translation; tr() looks it up when the tip is shown.
        const char *message;
    } checks[] = {
        { user.isEmpty(), QT_TR_NOOP("用户名不能为空") },
        { email.isEmpty(), QT_TR_NOOP("邮箱不能为空") },
        { passwd.isEmpty(), QT_TR_NOOP("密码不能为空") },
        { confirm.isEmpty(), QT_TR_NOOP("确认密码不能为空") },
        { passwd != confirm, QT_TR_NOOP("密码和确认密码不匹配") },
        { varifycode.isEmpty(), QT_TR_NOOP("验证码不能为空") },
    };
    // With "a" as password and nothing to confirm it, both the empty and the mismatch check fail;
    // the empty one stands first and is what the user reads.
    for (const auto &check : checks) {
        if (check.failed) {
            displayTip(tr(check.message), false);
            return;
        }
    }
    QJsonObject json;
    json[QLatin1String("user")] = user;
    json[QLatin1String("email")] = email;
    json[QLatin1String("passwd")] = passwd;
    json[QLatin1String("confirm")] = confirm;
    json[QLatin1String("varifycode")] = varifycode;
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + QLatin1String("/user_register")), json,
                                     REQ_REGISTER, MOD_REGISTER);
}

void RegisterDialog::slot_reg_mod_finish(ReqId id, QString res, ErrorCodes err)
{
    if (err != CODE_OK) {
        displayTip(tr("网络请求错误"), false);
        return;
    }
    qDebug().noquote() << "Raw response:" << res;
    const QJsonDocument doc = QJsonDocument::fromJson(res.toUtf8());
    // An empty body ends here too, since it parses to a null document.
    if (doc.isNull()) {
        displayTip(tr("json解析错误"), false);
        return;
    }
    // Looked up with constFind() because a default value would be an empty std::function, and
    // calling that throws. An id without a handler is ignored.
    const auto handler = reply_handlers.constFind(id);
    if (handler == reply_handlers.constEnd())
        return;
    (*handler)(doc.object());
}
