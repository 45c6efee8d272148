// Linked into every test: without a platform named in the environment, run offscreen, so a test
// binary started by hand needs no display and behaves as it does under CTest.

#include <QByteArray>
#include <QtGlobal>

namespace {

const bool platformChosen = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    return true;
}();

} // namespace
