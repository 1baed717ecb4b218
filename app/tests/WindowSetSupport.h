#pragma once

#include "AppTestSupport.h"
#include "adapters/SettingsStore.h"
#include "windows/WindowSet.h"

#include <memory>

namespace kw::apptest {

// A sandbox whose windows come from a window set of its own: they are handed the sandbox's
// gateway, one settings store and the set's notification bridge, and sharedInstance() answers
// this set's windows while it lives. The windows go before the sandbox root does.
struct SandboxWindows : SandboxGateway {
    app::WindowSet windows { gateway };

    app::SettingsStore& settings() { return windows.settings(); }
    app::NotificationBridge& bridge() { return windows.bridge(); }
};

// A window set over a gateway, for a test that keeps its own sandbox.
inline std::unique_ptr<app::WindowSet> makeWindowSet(IPFWManager& gateway)
{
    return std::make_unique<app::WindowSet>(gateway);
}

} // namespace kw::apptest
