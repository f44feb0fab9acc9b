// The C library's heap, kept near what the process uses.
//
// A tunnel that runs for days carries bursts (a download, a flood of connections) between long
// quiet spells; what a burst allocated must go back to the system once it is freed, or the
// process keeps the size of its largest burst for good.
//
// `SetUpHeap` fixes the allocator's thresholds once at the start of a program: glibc would
// otherwise raise its threshold for serving a large block by mmap to the size of every such
// block freed (up to 32 MiB) and its threshold for trimming a heap's top to twice that, so that
// after one burst, blocks of some MiB come from the heaps of the threads' arenas and stay there,
// free, once released. With the thresholds fixed a large block goes back to the system when it
// is freed. On Windows the process heap already releases large blocks by itself.
//
// `LimitHeapArenas` bounds the heaps that glibc keeps for threads that allocate at the same time
// (`kHeapArenas`, the main heap included). Each further heap reserves 64 MiB of address space,
// and glibc would make up to eight per core: thousands of threads would reserve gigabytes and
// scatter freed memory over a hundred heaps. A few heaps serve the data path as well, since its
// buffers come from pools and each thread's own cache of small blocks. The first start of a task
// calls it (base/task.h), before there is any thread to share a heap with, so that tests, tools
// and benchmarks get it as well as the programs. Windows' heap has no such arenas.
//
// `ReleaseFreedMemory` hands the free pages inside the heaps back to the system now (glibc's
// malloc_trim; on Windows the heaps are compacted). `ReleaseFreedMemorySoon` asks for one such
// release a second from now, on the real clock's timer facility; requests that come meanwhile
// join it. Callers use it where a burst has ended (a large buffer dropped, a session ended): it
// never waits and costs a lock. None of this changes what a program allocates or sees.
//
// All functions are safe from any number of tasks at once.
#pragma once

namespace qev::base {

inline constexpr int kHeapArenas = 4;

// Idempotent; the first call should come before the program's tasks start. Limits the arenas
// too.
void SetUpHeap();

// Idempotent; takes effect for heaps made after it, so it must come before threads allocate.
void LimitHeapArenas();

void ReleaseFreedMemory();

void ReleaseFreedMemorySoon();

// How many releases have run, for tests.
unsigned long FreedMemoryReleases();

}  // namespace qev::base
