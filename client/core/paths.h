// Where things live: the home directory, the system temporary directory,
// and how paths are shown to the user.
#pragma once

#include <filesystem>
#include <string>

namespace vorlen {

// HOME, or the user database's entry for the current user when HOME is unset.
std::filesystem::path home_dir();

// The first usable of TMPDIR, TEMP, TMP, /tmp, /var/tmp, /usr/tmp, else the
// working directory; always absolute.
std::filesystem::path system_temp_dir();

// Where temporary data that can run to gigabytes goes (an install's
// working area, a packed backup): the system temporary directory when
// TMPDIR, TEMP or TMP names a usable one, as the user chose it. Otherwise
// the first usable of /tmp, /var/tmp, /usr/tmp and the working directory
// that is not held in memory: many systems mount /tmp as a tmpfs of half
// the RAM, where a game's bottle does not fit and, while it is there,
// takes memory from everything else. The system temporary directory when
// every one is in memory.
std::filesystem::path large_temp_dir();

// The last component of a path as the user gave it, trailing "/" ignored.
std::string final_component(const std::string& path);

// `p` as printed to the user: repeated "/" collapsed, "." components and a
// trailing "/" dropped, ".." kept, nothing resolved.
std::string display_path(const std::filesystem::path& p);

}  // namespace vorlen
