#pragma once

#include <QLoggingCategory>

// The passth module's log lines: QT_LOGGING_RULES="boardlink.passth.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcPassth)
