#pragma once

#include <QLoggingCategory>

// The diagnosis module's log lines: QT_LOGGING_RULES="boardlink.diagnosis.debug=false"
// quiets them.
Q_DECLARE_LOGGING_CATEGORY(lcDiagnosis)
