/*
 * Joins a finding's cause and detail into one log text.
 */
#include "finding.h"

QString Finding::logText() const
{
    return cause + QStringLiteral(": ") + detail;
}
