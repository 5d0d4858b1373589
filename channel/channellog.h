#pragma once

#include <QLoggingCategory>

// The channel module's log lines: QT_LOGGING_RULES="boardlink.channel.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcChannel)
