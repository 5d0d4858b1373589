/*
 * Defines the category without a minimum level, so debug lines start enabled.
 */
#include "compilerlog.h"

Q_LOGGING_CATEGORY(lcCompiler, "boardlink.compiler")
