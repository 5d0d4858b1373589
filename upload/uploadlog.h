#pragma once

#include <QLoggingCategory>

// The upload module's log lines: QT_LOGGING_RULES="boardlink.upload.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcUpload)
