#pragma once

// The quick page's vocabulary: the interfaces of a quick configuration and their service
// filters.
#include "rules/IPFWInterface.h"
#include "rules/ServiceFilter.h"
