#include "scanlog.h"

Q_LOGGING_CATEGORY(lcScan, "boardlink.scan")
