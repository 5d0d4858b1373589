/*
 * Defines lcPassth once; the client and server here log through it.
 */
#include "passthlog.h"

Q_LOGGING_CATEGORY(lcPassth, "boardlink.passth")
