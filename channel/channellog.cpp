/*
 * Defines the category that lcChannel() returns wherever the channel module logs.
 */
#include "channellog.h"

Q_LOGGING_CATEGORY(lcChannel, "boardlink.channel")
