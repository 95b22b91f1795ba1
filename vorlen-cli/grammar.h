// The command grammar of `vorlen-cli` with all its help texts.
#pragma once

#include "frontend/arg_parser.h"

namespace vorlen {

// Reads the settings file (load_config) for the defaults, then returns the
// grammar of every command, option and help text.
Grammar build_parser();

}  // namespace vorlen
