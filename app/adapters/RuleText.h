#pragma once

// The rule text as the configuration windows build it: a setting turned into rule text and the
// text fields of a rule.
#include "rules/ConfigurationText.h"
#include "rules/TextFields.h"
