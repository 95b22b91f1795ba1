// The short command grammar of `client`, with built-in defaults only.
#pragma once

#include <string>

#include "frontend/arg_parser.h"

namespace vorlen {

// The grammar of `client` shown under `program`; never reads a settings file.
Grammar build_client_parser(const std::string& program);

}  // namespace vorlen
