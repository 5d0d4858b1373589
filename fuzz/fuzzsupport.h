#pragma once

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

// What every fuzz target shares: the one application object, a quiet log and
// the layout of one input.
namespace FuzzSupport {

// Creates the process's QCoreApplication. The log stays silent, since a line
// per input would cost more than the input itself, unless BOARDLINK_FUZZ_LOG
// is set; fatal messages always show.
void initApplication(int *argc, char ***argv);

// One input holds several page messages, apart at each ASCII record
// separator (0x1E, as in JSON text sequences); the parts after `maxParts`
// are left out, so one input stays quick.
QList<QByteArray> splitParts(const uint8_t *data, size_t size, int maxParts);

// Delivers whatever the main thread has queued: replies, queued signals,
// deferred deletions.
void processPendingEvents();

} // namespace FuzzSupport
