#pragma once

#include <QLoggingCategory>

// The scan module's log lines: QT_LOGGING_RULES="boardlink.scan.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcScan)
