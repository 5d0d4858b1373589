/*
 * Defines the category that the qCDebug and qCWarning calls name.
 */
#include "applog.h"

Q_LOGGING_CATEGORY(lcApp, "boardlink.app")
