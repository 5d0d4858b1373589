#pragma once

#include <QLoggingCategory>

// The app module's log lines: QT_LOGGING_RULES="boardlink.app.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
