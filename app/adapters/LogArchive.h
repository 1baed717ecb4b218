#pragma once

// The firewall log's archive as the log windows read it: the log manager, the read-only
// database connection and the search the user typed.
#include "logarchive/KWLogManager.h"
#include "logarchive/LogSearch.h"
#include "logarchive/SQLDatabase.h"
