#pragma once

// The rule text as the windows show and compare it: a setting turned into rule text, the quick
// page's interfaces and service filters, the lint and diff of two rule sets, the name
// services the checker uses, and the loaded rules' listing read into rows.
#include "lint/RuleLint.h"
#include "lint/RuleSet.h"
#include "lint/UnifiedDiff.h"
#include "monitor/IPFWListingParser.h"
#include "rules/ConfigurationText.h"
#include "rules/IPFWInterface.h"
#include "rules/ServiceFilter.h"
#include "rules/TextFields.h"
#include "syntax/NameServices.h"
