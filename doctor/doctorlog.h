#pragma once

#include <QLoggingCategory>

// The doctor module's log lines: QT_LOGGING_RULES="boardlink.doctor.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcDoctor)
