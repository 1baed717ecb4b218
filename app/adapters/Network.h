#pragma once

// The host's network interfaces as the settings and the assistant list them.
#include "network/KWDynamicStore.h"
