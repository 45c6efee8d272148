#include "global.h"

#include <QStyle>
#include <QWidget>

std::function<void(QWidget *)> refresh_style = [](QWidget *w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
};

QString server_base_url = QStringLiteral("http://127.0.0.1:8082");
