/*
 * Holds the service's base URL and the small widget helpers that the screens share.
 */
#include "global.h"

#include "serverurl.h"

#include <QDialog>
#include <QStyle>
#include <QWidget>

std::function<void(QWidget *)> refresh_style = [](QWidget *w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
};

QString server_base_url = QStringLiteral(VELMORA_SERVER_URL);

void rejectUnlessEmbedded(QDialog *screen)
{
    if (screen->isWindow())
        screen->QDialog::reject();
}
