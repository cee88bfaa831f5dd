// The host kernel's table of this process's waiting threads (its private
// futex hash), kept in step with the platform's threads. Linux sizes that
// table from the processor count, a few dozen slots; with a thread per COM
// port, thousands of sleepers then share each slot and every wake-up walks
// their chain under the slot's lock.
#pragma once

namespace platform::ke {

// Grows the table to at least 4 slots per thread for `threads` platform
// threads and the process's own few (a power of two); never shrinks it.
// Where the kernel has no such table (before Linux 6.17), waits hash into
// the kernel's shared table, and this does nothing.
void FitWaitHash(unsigned threads);

// The table's slots as set here; 0 before the first fit or where the kernel
// refused it.
unsigned long WaitHashSlots();

}  // namespace platform::ke
