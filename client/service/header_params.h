// Parameters of Content-Disposition and Content-Type header values, with
// the extended form (charset'language'percent-encoded, and continuations).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlen {

// The value of parameter `name` (any case) in `header_value`, decoded to
// UTF-8. The extended form `name*` wins over the plain `name`.
std::optional<std::string> header_param(std::string_view header_value, std::string_view name);

}  // namespace vorlen
