#pragma once
// The end of the process, begun once its run is over (the quit done, its runtime about to stop).
// From then on no use begins of a library whose state exit() frees (libcurl and the OpenSSL under
// it, the GLib under libsecret): a job that reaches one later (left running past the runtime's
// shut-down, or let go late) is refused, rather than load or set up the library while exit()
// tears it down.
//
//   common::process_end::begin();                    // the quit is done
//   if (common::process_end::begun()) return ...;    // before a use of such a library begins

namespace corvane::common::process_end {

// Begins the end; later calls change nothing. Safe from any thread.
void begin() noexcept;
bool begun() noexcept;

}  // namespace corvane::common::process_end
