// What an archive member becomes on disk.
#pragma once

namespace vorlen {

// The kinds of member we create; `other` (FIFOs, devices, sockets) is
// never created.
enum class MemberKind { directory, regular, symlink, hardlink, other };

}  // namespace vorlen
