// The failures that name an archive the install cannot read, or that
// changed between the check pass and the writing pass.
#pragma once

#include <string>
#include <string_view>

namespace vorlen {

// The detail of an archive whose gzip check value or length is wrong, or
// whose bytes differ from the CRC the check pass recorded.
inline constexpr std::string_view CHECK_VALUE_MISMATCH =
    "gzip check value or length does not match the data";

// Raises Failure("cannot read archive 'NAME': DETAIL").
[[noreturn]] void throw_unreadable_archive(const std::string& name, std::string_view detail);

// The failure of a writing pass that finds other members or bytes than the
// check pass saw.
std::string changed_text(const std::string& name);

}  // namespace vorlen
