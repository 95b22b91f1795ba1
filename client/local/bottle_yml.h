// The few settings shown for a bottle, read from its "bottle.yml" by a line
// scan (deliberately not a YAML parser).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vorlen {

// The top-level keys Arch, Name, Runner, Windows and Environment found in
// the file at `path`, each mapped to its value without surrounding white
// space and single quotes; the last line of a key wins.
std::map<std::string, std::string> parse_bottle_yml(const std::filesystem::path& path);

}  // namespace vorlen
