#pragma once

#include "AppTestSupport.h"
#include "adapters/SettingsStore.h"
#include "windows/WindowSet.h"

#include <memory>

namespace kw::apptest {

// A sandbox whose windows come from a window set of its own: they are handed the sandbox's
// gateway and one settings store, and sharedInstance() answers this set's windows while it
// lives. The windows go before the sandbox root does.
struct SandboxWindows : SandboxGateway {
    app::WindowSet windows { gateway };

    app::SettingsStore& settings() { return windows.settings(); }
};

// A window set over a gateway, for a test that keeps its own sandbox.
inline std::unique_ptr<app::WindowSet> makeWindowSet(IPFWManager& gateway)
{
    return std::make_unique<app::WindowSet>(gateway);
}

} // namespace kw::apptest
