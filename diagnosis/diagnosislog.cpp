/*
 * Defines the logging category that the diagnosis code writes to.
 */
#include "diagnosislog.h"

Q_LOGGING_CATEGORY(lcDiagnosis, "boardlink.diagnosis")
