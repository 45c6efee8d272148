#pragma once

#include <QString>

#include <functional>

class QDialog;
class QWidget;

enum ReqId {
    REQ_VARIFY_CODE = 1001, // ask for an e-mailed verification code
    REQ_REGISTER = 1002, // register a user
};

enum ErrorCodes {
    CODE_OK = 0,
    CODE_NET_ERROR = 2,
};

enum Modules {
    MOD_REGISTER = 0,
};

// What the screens do on reject (Escape): embedded in the main window there is nothing to go
// back to, so the screen stays; a screen shown as a window of its own closes as a dialog does.
void rejectUnlessEmbedded(QDialog *screen);

// Re-polishes one widget so that property selectors of the style sheet are matched anew.
extern std::function<void(QWidget *)> refresh_style;

// Scheme, host and port of the service, without a trailing slash; request paths are appended.
// Chosen when the program is built (VELMORA_SERVER_URL).
extern QString server_base_url;
