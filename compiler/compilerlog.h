#pragma once

#include <QLoggingCategory>

// The compiler module's log lines: QT_LOGGING_RULES="boardlink.compiler.debug=false"
// quiets them, and so on for each level.
Q_DECLARE_LOGGING_CATEGORY(lcCompiler)
