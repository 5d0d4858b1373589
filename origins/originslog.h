#pragma once

#include <QLoggingCategory>

// The origins module's log lines: QT_LOGGING_RULES="boardlink.origins.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcOrigins)
