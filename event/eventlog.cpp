/*
 * Defines the logging category that the event channel's sources write to.
 */
#include "eventlog.h"

Q_LOGGING_CATEGORY(lcEvent, "boardlink.event")
