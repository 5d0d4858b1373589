/*
 * Defines the logging category under which the origins module writes.
 */
#include "originslog.h"

Q_LOGGING_CATEGORY(lcOrigins, "boardlink.origins")
