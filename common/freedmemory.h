#pragma once

// Hands memory the process has freed back to the system. A page that stops
// reading makes the agent queue megabytes for it in many small blocks; the
// C library keeps them once freed, so without this the agent stays that
// large long after the page is gone. Cheap enough after a connection ends,
// too slow for every message.
namespace FreedMemory {

void giveBack();

} // namespace FreedMemory
