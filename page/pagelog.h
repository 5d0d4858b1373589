#pragma once

#include <QLoggingCategory>

// The page module's log lines: QT_LOGGING_RULES="boardlink.page.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcPage)
