// How the process's heap grows. An update of 100,000 files builds lists of that many names and
// rows, and frees and refills large buffers; every page it touches for the first time costs a
// page fault, and on virtual machines that shadow the guest's page tables a fault costs 10 to 20
// µs (measured here: 16 MiB touched a page at a time, 80 ms; as huge pages, 1 ms).
#pragma once

namespace cairnlight::platform {

// Call first thing in main, before any thread starts. One heap for every thread (no arena of each
// thread's own, each growing in small pages), blocks below 32 MiB taken from it too instead of
// mapped and unmapped each time, grown and kept 64 MiB at a time, and the first 64 MiB backed by
// huge pages where the system allows them for those who ask (transparent huge pages, "madvise").
// Only address space is reserved: a page counts in memory once it is used. Nothing fails: what
// the system refuses stays as the C library's defaults.
void prepare_heap();

}  // namespace cairnlight::platform
