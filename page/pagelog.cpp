/*
 * Defines lcPage once, so that including files share one category object.
 */
#include "pagelog.h"

Q_LOGGING_CATEGORY(lcPage, "boardlink.page")
