#include "freedmemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace FreedMemory {

void giveBack()
{
#if defined(__GLIBC__)
    ::malloc_trim(0); // every arena, whole free pages in the middle as well
#endif
}

} // namespace FreedMemory
