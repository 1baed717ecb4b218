#pragma once

// What every window may need of the process it runs in: the log, the release it behaves as,
// the system root it works on, files written whole or not at all, and the host's name.
#include "base/AtomicFile.h"
#include "base/HostName.h"
#include "base/Log.h"
#include "base/Release.h"
#include "base/SystemRoot.h"
