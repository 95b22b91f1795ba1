// The command table of `client`: the rows of `vorlen-cli` without
// `wizard-install`, with short texts and built-in defaults only.
#pragma once

#include <string>

#include "frontend/arg_parser.h"

namespace vorlen {

// The grammar of `client` shown under `program`; never reads a settings file.
Grammar build_client_parser(const std::string& program);

}  // namespace vorlen
