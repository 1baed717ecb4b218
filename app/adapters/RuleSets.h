#pragma once

// Rule texts read as rule sets, for comparing two of them: the lint and the unified diff, the
// name services the reading uses, and the loaded rules' listing read into rows.
#include "lint/RuleLint.h"
#include "lint/RuleSet.h"
#include "lint/UnifiedDiff.h"
#include "monitor/IPFWListingParser.h"
#include "syntax/NameServices.h"
