#pragma once

// The settings document as the windows read and edit it: the property-list value, the names of
// the document's keys and the application's preference keys. Windows reach them through here.
#include "base/PlistValue.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"
