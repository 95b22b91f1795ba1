// Streamed download of an archive by its ID.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/free_space.h"
#include "core/progress.h"
#include "service/http.h"

namespace vorlen {

// Where a download lands, and who named it.
struct DownloadDestination {
  std::filesystem::path path;
  // Inside a directory the user gave, under a name this program chose.
  bool server_named = false;
  // The name there is the one the server offered, which never replaces a
  // file of the user's.
  bool offered = false;
};

// Where a download to `output` lands: `output` itself, or inside it when it
// is an existing directory, under the server's offered name (final
// component only) or "archive-{id}.bin" when none is offered or the offer
// is unusable (empty, "..", hidden, too long, or holding a control
// character).
DownloadDestination download_destination(const std::filesystem::path& output,
                                           const HttpHead& head, std::int64_t archive_id);

// Follows the bytes of a download as they land in the file, for a reader
// that works on them while the rest arrives. Each callback may be empty.
// An exception thrown by one stops the download and is raised by it.
struct DownloadTap {
  // Every byte written to the file, in order, just after it is written;
  // also called with no bytes now and then while the download waits for
  // more, so that it can stop a stalled download.
  std::function<void(std::span<const std::uint8_t>)> written;
  // The file starts over from byte 0: the bytes seen so far are void.
  std::function<void()> restarted;
  // Called when a download breaks, before it is taken up again; what it
  // throws ends the download instead (a reader that has already refused
  // the bytes wants no more).
  std::function<void()> retrying;
};

// Streams archive `archive_id` to `output`; a server-named file is written
// only as a regular file, never through a link or into a FIFO, and a name
// the server offered never replaces anything already in the directory: the
// download is written under a private name there and takes the offered one
// only when whole. An existing regular file is replaced by a new one,
// never written into, so its other names keep their bytes; a failed
// download still leaves what arrived under the destination's name.
// Prints "Downloaded to {path}"
// when no observer is given. Returns 0; failures are raised. `tap`, when
// given, sees the written bytes.
// Succeeds only with the whole archive: as many bytes as the answers
// announced for the version they carry, and a part answer only where a
// range was asked for. A body of unknown length ends with its connection;
// when it is gzip data it must end where a gzip member ends.
// When the server offered byte ranges and a strong validator, a connection
// that breaks is taken up again where it stopped; a whole new answer, or a
// part of another version (which is then asked for whole), starts the file
// over. Attempts are bounded as resume.h says; the last failure is raised,
// saying how many requests were made when there was more than one.
// `space_remedy` is what a failed check of the room for the file suggests
// (the install's download goes to its working area in the system temporary
// directory, which the user can move).
int download_archive(const std::string& base_url, std::int64_t archive_id,
                     const std::filesystem::path& output,
                     const ProgressCallback& progress = nullptr,
                     const DownloadTap* tap = nullptr,
                     SpaceRemedy space_remedy = SpaceRemedy::none);

// Reports a finished download as download_archive does: to the observer,
// else "Downloaded to {path}" on standard output.
void report_download_done(const std::filesystem::path& destination,
                          const ProgressCallback& progress);

}  // namespace vorlen
