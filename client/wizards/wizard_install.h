// The guided install: pick an archive from the server's list and install it.
#pragma once

#include <filesystem>
#include <string>

namespace vorlen {

// Shows the numbered archive table, lets the user pick one, asks before
// replacing an existing bottle, installs it; returns the exit status.
int wizard_install(const std::string& base_url, const std::filesystem::path& bottles_dir,
                   bool replace);

}  // namespace vorlen
