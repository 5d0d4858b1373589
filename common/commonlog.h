#pragma once

#include <QLoggingCategory>

// The common module's log lines: QT_LOGGING_RULES="boardlink.common.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcCommon)
