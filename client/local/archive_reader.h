// The owner of a libarchive reader, shared by the two files that use the
// library: packing reads the disk through one, extraction the tar stream.
#pragma once

#include <archive.h>

#include <memory>

namespace vorlen {

// Frees a reader (a disk reader or an archive reader) and what it holds.
struct ArchiveReadFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// A libarchive reader owned for one scope.
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

}  // namespace vorlen
