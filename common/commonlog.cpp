/*
 * Holds the one definition of the category declared in commonlog.h.
 */
#include "commonlog.h"

Q_LOGGING_CATEGORY(lcCommon, "boardlink.common")
