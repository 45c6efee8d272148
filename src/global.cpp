/*
 * Defines the shared service address plus restyling and dialog-closing helpers.
 */
#include "global.h"

#include <QDialog>
#include <QStyle>
#include <QWidget>

std::function<void(QWidget *)> refresh_style = [](QWidget *w) {
    // Changed properties restyle only after repolishing.
    w->style()->unpolish(w);
    w->style()->polish(w);
};

QString server_base_url = QStringLiteral("http://127.0.0.1:8082");

void rejectUnlessEmbedded(QDialog *screen)
{
    // The qualified call bypasses overrides, so one calling this cannot recurse.
    if (screen->isWindow())
        screen->QDialog::reject();
}
