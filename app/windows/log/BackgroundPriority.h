#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kw::app {

// Gives the calling thread a lower scheduling priority (nice 10) for long reading and counting
// work beside the window: when the processors are busy, the GUI thread runs first and the
// window keeps answering; on an idle machine the work is as fast as before. Threads this one
// starts inherit the priority.
inline void lowerThisThreadsPriority()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

} // namespace kw::app
