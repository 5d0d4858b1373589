/*
 * Defines the logging category that the doctor module's messages go through.
 */
#include "doctorlog.h"

Q_LOGGING_CATEGORY(lcDoctor, "boardlink.doctor")
