#include <malloc.h>
#include <windows.h>

#include "base/heap.h"

namespace qev::base {

// The process heap serves blocks of about 1 MiB and more straight from VirtualAlloc and frees
// them with the block: there is no threshold to fix.
void SetUpHeap() {}

// The process heap is one heap for every thread.
void LimitHeapArenas() {}

namespace heap_internal {
void Release() {
  // The C runtime's heap first, then the process heap: both decommit the free pages they can.
  _heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}
}  // namespace heap_internal

}  // namespace qev::base
