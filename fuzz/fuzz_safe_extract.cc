// Feeds arbitrary bytes as a downloaded archive to the install's path: the
// check takes them in pieces, as the download writes them, and what passed
// is extracted. Then verifies what was left on disk: nothing beside the
// target, nothing linked to a file outside it, and no device, FIFO, socket
// or set-user-ID or set-group-ID file inside it. Whether the archive was refused does not
// matter; what was written does. Mutations are made mostly to the tar
// inside the gzip layer (see LLVMFuzzerCustomMutator). Segments start
// every kilobyte of tar, so that archives of a few members are written by
// several threads side by side too; the same bytes are then extracted once
// more as one stream, which must come to the same verdict, the same
// failure text and, when both pass, the same tree.
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "fuzz_input_file.h"
#include "install/archive_check.h"
#include "install/archive_segments_testing.h"
#include "install/safe_extract.h"

namespace {

namespace fs = std::filesystem;

// The target sits three levels below the scratch root, so a member that
// climbs out by up to three ".." shows up in a directory we list.
struct Layout {
  fs::path archive;
  fs::path outer;
  fs::path inner;
  fs::path target;
  fs::path one_stream;  // where the same archive is written as one stream
};

const Layout& layout() {
  static const Layout paths = [] {
    const fs::path& root = vorlen::fuzzing::scratch_root();
    // No set-group-ID bit to inherit: any such bit below is the archive's.
    if (chmod(root.c_str(), 0700) != 0) std::abort();
    vorlen::set_restart_interval(1024);
    return Layout{root / "input.tar.gz", root / "outer", root / "outer" / "inner",
                  root / "outer" / "inner" / "target", root / "one" / "target"};
  }();
  return paths;
}

// Names what was found before the fuzzer reports the input.
[[noreturn]] void finding(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "finding: %s: %s\n", what.c_str(), path.c_str());
  std::abort();
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

std::set<std::string> names_in(const fs::path& directory) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) std::abort();
  std::set<std::string> names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

// Names found inside the target for each file, and the file's link count.
struct Names {
  nlink_t found = 0;
  nlink_t total = 0;
};

// Checks every entry below `path` by lstat, never following a link, and
// makes each directory removable.
void check_tree(const fs::path& path, std::map<ino_t, Names>& files) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) finding("vanished during the walk", path);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    finding("device, FIFO or socket", path);
  if (S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) finding("set-user-ID or set-group-ID bit", path);
  if (S_ISREG(st.st_mode)) {
    Names& names = files[st.st_ino];
    ++names.found;
    names.total = st.st_nlink;
    return;
  }
  if (chmod(path.c_str(), 0700) != 0) std::abort();
  for (const std::string& name : names_in(path)) check_tree(path / name, files);
}

// The bytes of a gzip stream inflated, or nothing when it is not one.
std::optional<std::string> gunzip(const std::uint8_t* data, std::size_t size, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out(limit, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// `bytes` as one gzip member.
std::string gzip(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Sets the checksum of every block that carries the ustar magic, so that a
// mutated header is read as a header rather than refused as damaged.
void fix_tar_checksums(std::string& tar) {
  constexpr std::size_t BLOCK = 512, MAGIC = 257, SUM = 148, SUM_SIZE = 8;
  for (std::size_t at = 0; at + BLOCK <= tar.size(); at += BLOCK) {
    if (tar.compare(at + MAGIC, 5, "ustar") != 0) continue;
    tar.replace(at + SUM, SUM_SIZE, SUM_SIZE, ' ');
    unsigned sum = 0;
    for (std::size_t i = at; i < at + BLOCK; ++i) sum += static_cast<unsigned char>(tar[i]);
    char field[SUM_SIZE + 1];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    tar.replace(at + SUM, 7, field, 7);  // six digits and a NUL; the space stays
  }
}

// Where the modification time sits in a gzip header; the reader ignores it,
// so its four bytes choose the pieces the download hands to the check.
constexpr std::size_t MTIME_AT = 4, MTIME_SIZE = 4;

// The sizes of the pieces the input arrives in, in turn: byte b of the
// modification time gives b * b bytes, and 0 the rest at once.
std::vector<std::size_t> piece_sizes(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < MTIME_SIZE; ++i) {
    const std::size_t b = MTIME_AT + i < size ? data[MTIME_AT + i] : 0;
    sizes.push_back(b == 0 ? size : b * b);
  }
  return sizes;
}

// What the install does with a downloaded archive: the check is fed the
// bytes in pieces while they arrive, and only an archive that passed it is
// extracted, with what the check saw.
void install_path(const std::uint8_t* data, std::size_t size, const fs::path& archive,
                  const fs::path& target) {
  using namespace vorlen;
  CheckWhileDownloading check(archive, target);
  const std::vector<std::size_t> sizes = piece_sizes(data, size);
  std::exception_ptr download_failure;
  try {
    for (std::size_t at = 0, turn = 0; at < size; ++turn) {
      const std::size_t n = std::min(sizes[turn % sizes.size()], size - at);
      check.feed(std::span<const std::uint8_t>(data + at, n));
      at += n;
    }
  } catch (const Failure&) {
    download_failure = std::current_exception();  // the check refused: the download stops
  }
  const CheckedDownload download = check.finish(download_failure);
  if (download.verdict != CheckedDownload::Verdict::passed) std::rethrow_exception(download.failure);
  safe_extract_tar(archive, target, download.members);
}

// Every entry below `root`, by its path from there: its kind and mode, and
// a regular file's bytes or a link's target.
std::map<std::string, std::string> described(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) std::abort();
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      what.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries[entry.path().lexically_relative(root).string()] = what;
  }
  return entries;
}

// `text` with every mention of `from` made `to`: failure texts name the
// directory they write in.
std::string with_path(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The failure text of `extract`, or nothing when it passed.
template <typename Extract>
std::optional<std::string> failure_of(Extract extract) {
  try {
    extract();
  } catch (const vorlen::Failure& failure) {
    return std::string(failure.what());
  }
  return std::nullopt;
}

// The same install's path with the archive written as one stream comes to
// what it came to in segments.
void compare_with_one_stream(const std::uint8_t* data, std::size_t size,
                             const std::optional<std::string>& in_segments, const Layout& paths) {
  fs::create_directories(paths.one_stream);
  vorlen::set_restart_interval(0);
  const std::optional<std::string> in_one_stream =
      failure_of([&] { install_path(data, size, paths.archive, paths.one_stream); });
  vorlen::set_restart_interval(1024);
  const std::string one = with_path(in_one_stream.value_or(""), paths.one_stream.string(), "TARGET");
  const std::string segmented = with_path(in_segments.value_or(""), paths.target.string(), "TARGET");
  if (in_one_stream.has_value() != in_segments.has_value() || one != segmented)
    finding("another verdict in one stream: '" + one + "' against '" + segmented + "'", paths.target);
  if (!in_segments && described(paths.one_stream) != described(paths.target))
    finding("another tree in one stream", paths.target);
  std::map<ino_t, Names> files;
  check_tree(paths.one_stream, files);  // and makes it removable
  fs::remove_all(paths.one_stream.parent_path());
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Random changes to compressed bytes almost never get past the gzip checks,
// so most mutations are made to the tar inside and packed again; a few go
// to the compressed bytes, for the gzip layer itself.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  // Tar headers are 512-byte blocks that compress well: room for a few.
  const std::size_t tar_limit = 64 * max_size;
  std::optional<std::string> tar = gunzip(data, size, tar_limit);
  if (!tar || seed % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const std::size_t tar_size = tar->size();
  tar->resize(tar_limit);
  tar->resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(tar->data()), tar_size, tar_limit));
  fix_tar_checksums(*tar);
  std::string packed = gzip(*tar);
  if (packed.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  // The pieces the check gets: kept from the input, or now and then new.
  for (std::size_t i = 0; i < MTIME_SIZE; ++i) {
    packed[MTIME_AT + i] = seed % 8 == 1 ? static_cast<char>(seed >> (8 * i))
                                          : static_cast<char>(data[MTIME_AT + i]);
  }
  std::copy(packed.begin(), packed.end(), data);
  return packed.size();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the programs do at start: names beyond ASCII need a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  layout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  const Layout& paths = layout();
  fuzzing::write_input(paths.archive, fuzzing::as_text(data, size));
  fs::create_directories(paths.target);
  const std::optional<std::string> in_segments =
      failure_of([&] { install_path(data, size, paths.archive, paths.target); });
  compare_with_one_stream(data, size, in_segments, paths);

  const fs::path& root = paths.archive.parent_path();
  if (names_in(root) != std::set<std::string>{"input.tar.gz", "outer"})
    finding("written outside the target", root);
  if (names_in(paths.outer) != std::set<std::string>{"inner"})
    finding("written outside the target", paths.outer);
  if (names_in(paths.inner) != std::set<std::string>{"target"})
    finding("written outside the target", paths.inner);
  struct stat st {};
  if (lstat(paths.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    finding("target replaced", paths.target);
  std::map<ino_t, Names> files;
  check_tree(paths.target, files);
  // A file with a name the walk did not find is linked from outside.
  for (const auto& [inode, names] : files) {
    if (names.found != names.total)
      finding("hard link to a file outside, inode " + std::to_string(inode), paths.target);
  }
  fs::remove_all(paths.target);
  return 0;
}
