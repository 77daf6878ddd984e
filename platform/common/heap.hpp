#pragma once
// The C heap keeps the pages that freed memory occupied, to serve later allocations: after a
// large one-off job (a catalogue read from disk or from the network and turned into its index)
// that is many megabytes the companion never uses again while it sits in the tray.
//
//   common::release_free_heap();   // after the job's buffers are gone; takes milliseconds,
//                                  // so call it from the blocking pool

namespace corvane::common {

// Gives the heap's free pages, in every arena, back to the system.
void release_free_heap();

}  // namespace corvane::common
