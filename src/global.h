#pragma once

#include <QString>

#include <functional>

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

// Re-polishes one widget so that property selectors of the style sheet are matched anew.
extern std::function<void(QWidget *)> refresh_style;

// Scheme, host and port of the service, without a trailing slash; request paths are appended.
extern QString server_base_url;
