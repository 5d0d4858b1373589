#pragma once

#include <QLoggingCategory>

// The event module's log lines: QT_LOGGING_RULES="boardlink.event.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcEvent)
