/*
 * Defines the upload module's logging category under the name that filter rules match.
 */
#include "uploadlog.h"

Q_LOGGING_CATEGORY(lcUpload, "boardlink.upload")
