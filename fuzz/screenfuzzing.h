#pragma once

// What the registration screen's fuzzers share: one application for the whole run, set up the
// way the program sets itself up; the screen itself comes from the tests' screen fixture.

#include "invariant.h"
#include "screenfixture.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace ScreenFuzzing {

// libFuzzer calls this once, before the first input. The application must outlive every input,
// so it is never destroyed.
inline void startApplication(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The screen logs every reply; formatting millions of them would be most of the run.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    static int qtArgc = 1;
    static char *qtArgv[] = { (*argv)[0], nullptr };
    Q_UNUSED(argc);
    auto *app = new QApplication(qtArgc, qtArgv);
    QFile qss(QStringLiteral(":/style/stylesheet.qss"));
    if (!qss.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the built-in style sheet is missing\n");
        std::abort();
    }
    app->setStyleSheet(QString::fromLatin1(qss.readAll()));
}

using ::fail;

} // namespace ScreenFuzzing
