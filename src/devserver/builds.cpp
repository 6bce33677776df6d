/*
 * Keeps the builds directory: publishes archives into it, opens them for serving, moves the latest
 * pointer and prunes old versions with their chunks. Publishing fills a hidden stage directory,
 * renames it to the version's name and only then rewrites the pointer, so readers meet finished
 * builds. Publish, rollback and prune hold the same directory lock; serving takes no lock and
 * relies on that order. Serving goes from the pointer to the version's record, and from there to
 * the archive, which must match the record's size.
 */
#include "builds.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunk_store.hpp"
#include "chunks/chunker.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "options.hpp"
#include "platform/beneath.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "platform/regular_file.hpp"
#include "platform/sha256.hpp"
#include "platform/sys.hpp"
#include "platform/zip/archive.hpp"
#include "state_file.hpp"
#include "statements.hpp"

namespace cairnlight::devserver {
namespace {

using Json = nlohmann::ordered_json;

// One mebibyte. The buffers of this size are vectors, which keeps them off the stack.
constexpr std::size_t kCopyBuffer = 1 << 20;

// The lock lasts as long as the returned object, so callers keep it in a local until they are
// done.
std::expected<platform::FileLock, std::string> lock_builds(const std::string& builds_dir) {
  auto lock = platform::FileLock::acquire(builds_dir + "/" + std::string(kBuildsLockName));
  if (!lock)
    return std::unexpected("cannot lock builds directory " + builds_dir + ": " + lock.error());
  return lock;
}

// Not recursive: it removes the files named, then the directory, which fails if anything else is
// inside. A listed file may not exist yet, so those results are dropped.
bool remove_tree(const std::string& dir, std::initializer_list<const char*> files) {
  for (const char* f : files) (void)platform::remove_file(dir + "/" + f);
  return platform::remove_empty_directory(dir);
}

// What serving opens, it opens below the builds directory without following a link: a link
// named like a build, an index or a chunk must not hand out a file from elsewhere (the token
// key, say) to a signed-in player.
std::expected<platform::UniqueFd, platform::FileError> open_in_builds(const std::string& builds_dir,
                                                                      const std::string& relative) {
  auto opened = platform::open_beneath(builds_dir, relative);
  if (!opened && opened.error().error_number == ELOOP)
    opened.error().text = "a symbolic link, which is not followed inside the builds directory";
  if (!opened && opened.error().error_number == EXDEV)
    opened.error().text = "outside the builds directory";
  return opened;
}

// A small file of the builds directory, read whole; `missing` as read_small_file's.
std::expected<std::string, std::string> read_in_builds(const std::string& builds_dir,
                                                       const std::string& relative,
                                                       bool* missing = nullptr) {
  const std::string path = builds_dir + "/" + relative;
  auto opened = open_in_builds(builds_dir, relative);
  // A missing file comes back as success with empty text, so a caller that passes `missing` has to
  // look at it before it uses the text. Without the pointer it is an error like the others.
  if (!opened && missing && opened.error().error_number == ENOENT) {
    *missing = true;
    return std::string();
  }
  if (!opened && opened.error().error_number == 0)
    return std::unexpected(path + " is " + opened.error().text);
  if (!opened) return std::unexpected("cannot read " + path + ": " + opened.error().text);
  std::string text;
  char buffer[4096];
  for (;;) {
    // The bytes gathered so far are also the next offset. Zero bytes read is the end of the file,
    // and the only way to succeed.
    auto got = platform::read_at(opened->get(), text.size(), buffer);
    if (!got) return std::unexpected("cannot read " + path + ": " + got.error());
    if (*got == 0) return text;
    // Checked before appending, so the text stays within the limit even if the file grows while it
    // is read. A file of exactly the limit passes.
    if (text.size() + *got > kMaxSmallFile)
      return std::unexpected(path + " is larger than " + std::to_string(kMaxSmallFile) + " bytes");
    text.append(buffer, *got);
  }
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  // sodium_bin2hex also writes a terminating zero, so it needs one more byte, dropped again below.
  // The bytes 0x0a 0xff take a buffer of 5 and give "0aff".
  std::string hex(n * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, n);
  hex.pop_back();
  return hex;
}

// Version names become directory names. Publish, rollback and the reader of the latest pointer
// check them here before building a path, and the directory scans use the same test to tell
// versions from other entries.
std::expected<void, std::string> check_version_name(std::string_view version) {
  if (version.empty()) return std::unexpected("the version must not be empty");
  // Counted in bytes, not characters: 65 two-byte letters are too long already.
  if (version.size() > 128) return std::unexpected("the version is longer than 128 bytes");
  if (!is_utf8(version)) return std::unexpected("the version must be UTF-8 text");
  // Going byte by byte is right for UTF-8, as the bytes of a multi-byte character are all 0x80 or
  // more and cannot be mistaken for a slash.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
      return std::unexpected("the version must not contain '/', '\\' or control characters");
    }
  }
  // "." and ".." would leave the directory; a leading dot is kept for temporary files, and
  // "latest" names the pointer file.
  if (version.starts_with('.')) return std::unexpected("the version must not start with '.'");
  if (version == "latest") return std::unexpected("\"latest\" cannot be a version");
  // The chunk store lies beside the versions in the same directory, so a version of that name
  // would collide with it.
  if (version == chunks::kStoreDirName)
    return std::unexpected("\"" + std::string(chunks::kStoreDirName) + "\" cannot be a version");
  return {};
}

// Looks at the end records only, not at the entries, so it is cheap enough for each opening of a
// build.
std::expected<void, std::string> check_zip_end(int fd, std::uint64_t size) {
  // The same search the launcher makes over ranges: padding after the end record (bsdtar
  // writing to a pipe) and bytes joined in front are accepted as the launcher accepts them.
  const std::uint64_t tail_at = size > zip::kEndRecordsTail ? size - zip::kEndRecordsTail : 0;
  auto read = [fd](std::uint64_t at,
                   std::size_t count) -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::vector<std::uint8_t> bytes(count);
    auto got = platform::read_at(fd, at, std::span(reinterpret_cast<char*>(bytes.data()), count));
    if (!got) return std::unexpected("cannot read the archive: " + got.error());
    // A short read means the file ends before the size the caller gave. It is refused, so the
    // search does not run over bytes that were never filled in.
    if (*got != count) return std::unexpected(std::string("the archive is shorter than its size"));
    return bytes;
  };
  auto tail = read(tail_at, static_cast<std::size_t>(size - tail_at));
  if (!tail) return std::unexpected(tail.error());
  // The search gets the reader as well as the tail, so that it can fetch other ranges of the file.
  auto end = zip::find_end_records(*tail, tail_at, read);
  if (!end) return std::unexpected("not a ZIP archive: " + end.error());
  return {};
}

// Reads up to the end of the file, not up to `size`, so growth is noticed as well as loss: with a
// size of 10 and a file that is now 12 bytes long, the total is 12 and the call fails.
std::expected<std::string, std::string> sha256_file_hex(int fd, std::uint64_t size) {
  platform::Sha256 hasher;
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_at(fd, total, buffer);
    if (!n) return std::unexpected("cannot read the archive: " + n.error());
    if (*n == 0) break;
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
    total += *n;
  }
  if (total != size) return std::unexpected("the archive changed size while it was read");
  return platform::to_hex(hasher.finish());
}

// Steps in order: check the name, lock, check the source, fill the stage, rename it into place,
// move the pointer. A failure before the rename leaves no new version; one after it leaves the
// version published but latest unchanged. `signing_key` may be null, and then no statement is
// written.
std::expected<PublishedBuild, std::string> publish_build(const std::string& builds_dir,
                                                         const std::string& version,
                                                         const std::string& archive_path,
                                                         const chunks::SigningKey* signing_key) {
  if (auto ok = check_version_name(version); !ok) return std::unexpected(ok.error());
  // What publish writes is meant for a static host, so it is readable by everyone whatever the
  // umask (a service's is often 0077); the accounts and the token key are made private apart.
  if (platform::make_directory(builds_dir, 0755) == 0) {
    (void)platform::set_mode(builds_dir, 0755);
  } else if (errno != EEXIST) {
    return std::unexpected(system_error("cannot create builds directory " + builds_dir));
  }
  if (auto st = platform::stat_target(builds_dir); !st || !S_ISDIR(st->st_mode)) {
    return std::unexpected("builds directory " + builds_dir + " is not a directory");
  }
  auto lock = lock_builds(builds_dir);
  if (!lock) return std::unexpected(lock.error());
  const std::string final_dir = builds_dir + "/" + version;
  // Refuses before the long copy. The rename at the end tests the same thing again, and that test
  // is the one that counts.
  if (platform::stat_path(final_dir)) {
    return std::unexpected("version " + version + " is already published");
  }

  auto opened = platform::open_regular_file(archive_path);
  if (!opened) {
    if (opened.error().error_number == 0) {
      return std::unexpected(archive_path + " is " + opened.error().text);
    }
    return std::unexpected("cannot open " + archive_path + ": " + opened.error().text);
  }
  platform::UniqueFd source = std::move(*opened);
  // Read before the stage is made, so a file that is no archive leaves nothing to clean up. The
  // chunk thread uses this directory to find the entries while the copy is still growing.
  auto source_archive = zip::Archive::read(source.get());
  if (!source_archive) {
    return std::unexpected(archive_path + ": not a ZIP archive: " + source_archive.error());
  }

  // The Xs are replaced in place by the call below. The stage lies inside the builds directory so
  // that the final rename stays on one filesystem, and its leading dot keeps it from being taken
  // for a version.
  std::string stage = builds_dir + "/.publish-XXXXXX";
  if (!platform::make_temp_directory(stage)) {
    return std::unexpected(system_error("cannot write into " + builds_dir));
  }
  (void)platform::set_mode(stage, 0755);
  // For failures while the stage still has its own name. A system_error passed in is built before
  // the clean-up runs, so the clean-up cannot change the errno it reports.
  auto fail = [&](const std::string& error) {
    remove_tree(stage, {"linux.zip", "linux.json", "linux.zip.index", "linux.zip.statement",
                        "linux.zip.sig"});
    return std::unexpected(error);
  };

  // Copy and hash in one pass; the copy is what gets served, so its bytes are what is hashed.
  // The chunk store is cut from the copy too, as it is written, on the other core.
  PublishedBuild published{version, {}, 0};
  std::optional<chunks::SignedDigest> index_digest;
  {
    platform::UniqueFd copy = platform::create_file(stage + "/linux.zip", 0644);
    if (!copy || platform::sys::fchmod(copy.get(), 0644) != 0)
      return fail(system_error("cannot write into " + builds_dir));
    // Tells the chunk thread how far the copy has got: the loop below advances it and the thread
    // reads behind it.
    GrowingFile growing(copy.get());
    std::expected<std::vector<std::uint8_t>, std::string> index;
    // The thread writes `index` and uses `growing` by reference, so it has to be joined before
    // either goes out of scope. `index` may be read only after the join.
    std::thread store(
        [&] { index = store_build_chunks(builds_dir, *source_archive, growing, version); });
    platform::Sha256 hasher;
    // The loop sits in a lambda so that its early returns end here and not in publish_build:
    // leaving with the thread still joinable would terminate the program.
    auto copied = [&]() -> std::expected<void, std::string> {
      std::vector<char> buffer(kCopyBuffer);
      for (;;) {
        // The published size doubles as the read offset, so after the loop it is exactly the
        // number of bytes copied.
        auto n = platform::read_at(source.get(), published.size, buffer);
        if (!n) return std::unexpected("cannot read " + archive_path + ": " + n.error());
        if (*n == 0) return {};
        if (auto ok = platform::write_all(copy.get(), std::span(buffer.data(), *n)); !ok)
          return std::unexpected("cannot write into " + builds_dir + ": " + ok.error());
        hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
        // The disk starts on what is written now, so that the flush at the end finds little
        // left to do.
        platform::start_writing_out(copy.get(), published.size, *n);
        published.size += *n;
        // Comes after the write, so the chunk thread is not told of bytes that are not in the copy
        // yet.
        growing.advance(published.size);
      }
    }();
    // Called on failure too, and before the join: the thread may be waiting for bytes that will
    // not come, and this is what tells it to stop.
    growing.end(copied.has_value());
    store.join();
    if (!copied) return fail(copied.error());
    if (platform::flush_to_disk(copy.get()) != 0)
      return fail(system_error("cannot write into " + builds_dir));
    // The source may have changed while it was copied: check what was actually written, and
    // that its entries lie where the chunk store read them.
    auto copy_archive = zip::Archive::read(copy.get());
    if (!copy_archive)
      return fail(archive_path +
                  " changed while it was copied: not a ZIP archive: " + copy_archive.error());
    // The chunks were cut at the places the source's directory named. If the copy's directory
    // differs, the index would describe other bytes than the archive being served.
    if (auto same = check_same_entries(*source_archive, *copy_archive); !same)
      return fail(archive_path + " changed while it was copied: " + same.error());
    published.sha256_hex = platform::to_hex(hasher.finish());
    // The chunks are in the store; the index that names them goes beside the archive.
    if (!index) return fail(archive_path + ": " + index.error());
    if (auto ok = replace_file(stage + "/linux.zip" + std::string(chunks::kIndexSuffix),
                               std::string(index->begin(), index->end()));
        !ok) {
      return fail(ok.error());
    }
    // Size and hash are those of the index just written, so the signed statement can cover the
    // index along with the archive.
    index_digest = chunks::SignedDigest{index->size(), platform::sha256(*index)};
  }
  // The record that open_build and list_builds read back. Its modification time is also what
  // prune_builds sorts by, so rewriting it later would make an old build count as new.
  Json meta{{"sha256", published.sha256_hex}, {"size", published.size}};
  if (auto ok = replace_file(stage + "/linux.json", meta.dump() + "\n"); !ok) {
    return fail(ok.error());
  }
  // Held until latest names this build.
  std::optional<SignedBuild> signed_build;
  // Without a key the digest goes unused and the published sequence keeps its default. With one,
  // the hash is parsed back from the hex made just above, which is why the result is used
  // unchecked.
  if (signing_key) {
    auto signed_now =
        write_signed_statement(builds_dir, stage, version,
                               {published.size, *platform::sha256_from_hex(published.sha256_hex)},
                               index_digest, *signing_key);
    if (!signed_now) return fail(signed_now.error());
    published.sequence = signed_now->sequence;
    signed_build = std::move(*signed_now);
  }
  // The names inside the stage should be on disk before the rename makes them visible as a
  // version.
  platform::sync_directory(stage);

  // The version's directory appears whole; RENAME_NOREPLACE keeps a concurrent publish of the
  // same version from being replaced.
  if (auto placed = platform::rename_no_replace(stage, final_dir); !placed) {
    if (placed.error().kind == platform::ErrorKind::kExists)
      return fail("version " + version + " is already published");
    return fail("cannot publish into " + builds_dir + ": " + placed.error().message);
  }
  platform::sync_directory(builds_dir);
  std::string latest_text = version + "\n";
  // Last of all, so the pointer names a version that is already in place. A failure here skips the
  // clean-up, since the stage has become the version's directory; rollback_latest can still point
  // to it.
  if (auto ok = replace_file(builds_dir + "/latest", latest_text); !ok) {
    return std::unexpected(ok.error());
  }

  return published;
}

// Answers 404 when nothing has been published and 500 when the pointer cannot be read or holds no
// valid name.
std::expected<std::string, ServeFailure> read_latest_version(const std::string& builds_dir) {
  bool missing = false;
  auto text = read_in_builds(builds_dir, "latest", &missing);
  if (text && missing) {
    return std::unexpected(ServeFailure{404, "no build published", "no build published yet"});
  }
  if (!text) return std::unexpected(ServeFailure{500, "build unavailable", text.error()});
  std::string version = *text;
  // One newline is dropped, so a file without one works too. "2.0\n\n" keeps its second newline,
  // fails the name check as a control character and counts as damaged.
  if (version.ends_with('\n')) version.pop_back();
  if (!check_version_name(version)) {
    return std::unexpected(ServeFailure{500, "build unavailable", "latest file is damaged"});
  }
  return version;
}

// Opens the archive and holds it against its record. Each mismatch is a 500, even a missing file,
// because the caller expects this version to exist.
std::expected<OpenBuild, ServeFailure> open_build(const std::string& builds_dir,
                                                  const std::string& version) {
  auto damaged = [&](const std::string& detail) {
    return std::unexpected(
        ServeFailure{500, "build unavailable", "build " + version + ": " + detail});
  };
  auto meta_text = read_in_builds(builds_dir, version + "/linux.json");
  if (!meta_text) return damaged(meta_text.error());
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so fails
  // the test below.
  Json meta = Json::parse(*meta_text, nullptr, false);
  // The object test has to come first, as indexing another kind of value throws. A missing key is
  // inserted as null and fails its type test; a negative or fractional size fails too. The hash
  // must have 2 * 32 = 64 digits.
  if (!meta.is_object() || !meta["sha256"].is_string() || !meta["size"].is_number_unsigned() ||
      meta["sha256"].get_ref<const std::string&>().size() != 2 * crypto_hash_sha256_BYTES) {
    return damaged("linux.json is damaged");
  }
  OpenBuild build{version, nullptr, meta["size"].get<std::uint64_t>(),
                  meta["sha256"].get<std::string>()};
  auto opened = open_in_builds(builds_dir, version + "/linux.zip");
  if (!opened) return damaged("cannot open linux.zip: " + opened.error().text);
  build.file = std::make_shared<platform::UniqueFd>(std::move(*opened));
  const int fd = build.file->get();
  // Asks the open descriptor, not the path, so the size belongs to the very file that will be
  // served.
  auto st = platform::stat_open(fd);
  if (!st) return damaged(system_error("cannot inspect linux.zip"));
  if (static_cast<std::uint64_t>(st->st_size) != build.size) {
    return damaged("linux.zip does not have its published size");
  }
  if (auto zip = check_zip_end(fd, build.size); !zip) return damaged(zip.error());
  return build;
}

// Shared by indexes and chunks. A file that is not there is a 404, an ordinary answer for a chunk
// or an index that was not published; other failures are a 500.
std::expected<OpenStoreFile, ServeFailure> open_store_file(const std::string& builds_dir,
                                                           const std::string& relative,
                                                           std::uint64_t cap) {
  const std::string path = builds_dir + "/" + relative;
  auto opened = open_in_builds(builds_dir, relative);
  if (!opened && opened.error().error_number == ENOENT)
    return std::unexpected(ServeFailure{404, "not found", path + " is not there"});
  if (!opened)
    return std::unexpected(
        ServeFailure{500, "build unavailable", "cannot open " + path + ": " + opened.error().text});
  OpenStoreFile open{std::make_shared<platform::UniqueFd>(std::move(*opened)), 0};
  auto st = platform::stat_open(open.file->get());
  if (!st) return std::unexpected(ServeFailure{500, "build unavailable", system_error(path)});
  open.size = static_cast<std::uint64_t>(st->st_size);
  // A file of exactly `cap` bytes is still served. A larger one cannot be what publish wrote, so
  // it is refused before any of it is sent.
  if (open.size > cap)
    return std::unexpected(ServeFailure{500, "build unavailable", path + " is too large"});
  return open;
}

std::expected<OpenStoreFile, ServeFailure> open_build_index(const std::string& builds_dir,
                                                            const std::string& version) {
  return open_store_file(builds_dir, version + "/linux.zip" + std::string(chunks::kIndexSuffix),
                         chunks::kMaxIndexSize);
}

// The path is derived from the digest alone. The allowance on top is a sixty-fourth of the largest
// chunk: for a limit of 1 MiB it would be 16 KiB.
std::expected<OpenStoreFile, ServeFailure> open_stored_chunk(const std::string& builds_dir,
                                                             const platform::Sha256Digest& hash) {
  // A zstd frame of kMaxChunk bytes, stored uncompressed, is a little larger than the chunk.
  return open_store_file(builds_dir, chunks::chunk_path(hash),
                         chunks::kMaxChunk + chunks::kMaxChunk / 64);
}

// Runs without the lock, so a version may disappear while the list is made. One whose record is
// missing or damaged is left out and does not fail the whole list.
std::expected<std::vector<PublishedBuild>, std::string> list_builds(const std::string& builds_dir) {
  std::vector<PublishedBuild> builds;
  std::error_code error;
  std::filesystem::directory_iterator it(builds_dir, error), end;
  if (error) {
    return std::unexpected("cannot read builds directory " + builds_dir + ": " +
                           platform::system_error_text(error.value()));
  }
  // On an error the iterator becomes the end iterator, so the loop stops and the test after it
  // reports the failure. A failed directory test writes to the same variable, but the next
  // increment sets it anew.
  for (; it != end; it.increment(error)) {
    std::string version = it->path().filename().string();
    // Temporary directories of a publish in progress and the latest pointer are not versions.
    if (!check_version_name(version) || !it->is_directory(error)) continue;
    auto meta_text = read_small_file(it->path() / "linux.json", kMaxSmallFile);
    if (!meta_text) continue;
    Json meta = Json::parse(*meta_text, nullptr, false);
    if (!meta.is_object() || !meta["sha256"].is_string() || !meta["size"].is_number_unsigned())
      continue;
    builds.push_back(
        {version, meta["sha256"].get<std::string>(), meta["size"].get<std::uint64_t>()});
  }
  if (error) {
    return std::unexpected("cannot read builds directory " + builds_dir + ": " +
                           platform::system_error_text(error.value()));
  }
  // Plain byte order, not version order: "1.10" comes before "1.9".
  std::sort(builds.begin(), builds.end(),
            [](const auto& a, const auto& b) { return a.version < b.version; });
  return builds;
}

// Moves the pointer to any published version, older or newer, and changes nothing else. The
// version it leaves stays published.
std::expected<void, std::string> rollback_latest(const std::string& builds_dir,
                                                 const std::string& version) {
  if (auto ok = check_version_name(version); !ok) return std::unexpected(ok.error());
  // Not while a prune decides what to remove: it keeps the version latest names.
  auto lock = lock_builds(builds_dir);
  if (!lock) return std::unexpected(lock.error());
  // Asked first so that an unknown version gets a plain message and not one about a record that
  // cannot be read.
  if (!platform::stat_target(builds_dir + "/" + version)) {
    return std::unexpected("version " + version + " is not published in " + builds_dir);
  }
  // The same checks a download makes, so that latest never names a build that cannot be served.
  auto build = open_build(builds_dir, version);
  if (!build) return std::unexpected(build.error().detail);
  return replace_file(builds_dir + "/latest", version + "\n");
}

namespace {

// Names of temporaries left by a publish or prune that was cut short (a dot name is never a
// version): nobody else can be using them while the lock is held.
constexpr std::string_view kPublishStagePrefix = ".publish-";
// Version "1.2" is renamed to ".pruned-1.2" before it is deleted. The prefix above has to match
// the stage name that publish_build makes, or cut-short stages would no longer be found.
constexpr std::string_view kPrunedPrefix = ".pruned-";

// One candidate for pruning, with the time that decides its rank.
struct Published {
  std::string version;
  std::int64_t published_ns = 0;  // when its record was written
};

// Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005. Whole nanoseconds keep
// apart builds published within the same second.
std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A path that does not exist counts as removed, which lets prune_builds name the same leftover
// twice.
std::expected<void, std::string> remove_all(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected("cannot remove " + path.string() + ": " + error.message());
  return {};
}

// 64 lower-case hex digits and ".zst", 68 characters in all, lying in the directory whose name
// they begin with: a name starting "ab12" belongs in "ab12". Files that do not fit are left where
// they are.
bool is_chunk_name(std::string_view name, std::string_view prefix) {
  if (name.size() != 64 + 4 || !name.ends_with(".zst") || !name.starts_with(prefix)) return false;
  return std::ranges::all_of(
      name.substr(0, 64), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// First decides, then deletes. While it gathers versions and reads the kept indexes, an error
// returns with nothing removed. After that versions go before chunks, so a run cut short leaves
// chunks that nothing names, which the next run collects, and not a version that lacks some.
std::expected<PruneReport, std::string> prune_builds(const std::string& builds_dir,
                                                     std::size_t keep) {
  if (auto st = platform::stat_target(builds_dir); !st || !S_ISDIR(st->st_mode))
    return std::unexpected("builds directory " + builds_dir + " is not a directory");
  auto lock = lock_builds(builds_dir);
  if (!lock) return std::unexpected(lock.error());

  auto latest = read_latest_version(builds_dir);
  // No pointer yet (404) is fine, and then no version is protected by it. If the pointer is there
  // but unreadable the run stops, as it could delete the version being served.
  if (!latest && latest.error().status != 404) return std::unexpected(latest.error().detail);

  // Versions by when they were published, newest first: the record is written once, by publish.
  std::vector<Published> versions;
  std::vector<std::string> leftovers;
  std::error_code error;
  for (std::filesystem::directory_iterator it(builds_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPublishStagePrefix) || name.starts_with(kPrunedPrefix)) {
      leftovers.push_back(name);
      continue;
    }
    // The name test also passes over the chunk store and the pointer file.
    if (!check_version_name(name) || !it->is_directory(error)) continue;
    auto record = platform::stat_path(it->path() / "linux.json");
    // A directory without a record was not made by publish: it is left alone.
    if (!record) continue;
    versions.push_back({name, modified_ns(*record)});
  }
  if (error) {
    return std::unexpected("cannot read builds directory " + builds_dir + ": " +
                           platform::system_error_text(error.value()));
  }
  // Equal times fall back to the larger name first, so the same directory always gives the same
  // choice.
  std::ranges::sort(versions, [](const Published& a, const Published& b) {
    return a.published_ns != b.published_ns ? a.published_ns > b.published_ns
                                            : a.version > b.version;
  });

  PruneReport report;
  std::set<platform::Sha256Digest> needed;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string& version = versions[i].version;
    // The version latest names is kept in addition to the newest `keep`. With keep 2, versions D,
    // C, B, A from newest to oldest and latest at A, the run keeps D, C and A and removes B. With
    // keep 0 only latest stays.
    if (i >= keep && !(latest && *latest == version)) {
      report.removed.push_back(version);
      continue;
    }
    report.kept.push_back(version);
    const std::string index_path =
        builds_dir + "/" + version + "/linux.zip" + std::string(chunks::kIndexSuffix);
    auto text = platform::read_regular_file(index_path, chunks::kMaxIndexSize);
    // Published before the chunk store: no chunks of its own.
    if (!text && text.error().error_number == ENOENT) continue;
    // An index that exists but cannot be read ends the run: its chunks would be missing from
    // `needed` and be deleted from under a kept version.
    if (!text) return std::unexpected("cannot read " + index_path + ": " + text.error().text);
    auto index = chunks::decode_index(
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    if (!index)
      return std::unexpected(index_path + " is damaged (" + index.error() +
                             "); nothing was removed");
    // Versions may share chunks, so the set holds each hash once, and a chunk stays as long as one
    // kept index names it.
    for (const auto& file : index->files)
      for (const auto& chunk : file.chunks) needed.insert(chunk.hash);
  }

  // The versions first: renamed away whole, then emptied.
  for (const std::string& version : report.removed) {
    const std::string aside = std::string(kPrunedPrefix) + version;
    // An earlier run may have stopped between the rename and the removal. The old directory has to
    // go first, since the rename below does not replace anything.
    if (platform::stat_path(builds_dir + "/" + aside)) {
      if (auto removed = remove_all(builds_dir + "/" + aside); !removed)
        return std::unexpected(removed.error());
    }
    // The rename takes the version out of reach in one step, so nobody opens a half-deleted build.
    // Downloads that already hold the archive open can read on after it is deleted.
    if (auto moved =
            platform::rename_no_replace(builds_dir + "/" + version, builds_dir + "/" + aside);
        !moved)
      return std::unexpected("cannot remove version " + version + ": " + moved.error().message);
    // The name may be listed already from the scan above; removing it a second time does no harm.
    leftovers.push_back(aside);
  }
  // Puts the renames on disk before any chunk goes, so that a crash does not bring a version back
  // without its chunks.
  platform::sync_directory(builds_dir);
  for (const std::string& name : leftovers) {
    if (auto removed = remove_all(builds_dir + "/" + name); !removed)
      return std::unexpected(removed.error());
  }

  // Then every chunk no kept index names, and temporaries of cut-short publishes.
  const std::string store = builds_dir + "/" + std::string(chunks::kStoreDirName);
  platform::UniqueFd store_fd = platform::open_directory(store);
  // A directory without a chunk store has no chunks to collect, and the report is complete. errno
  // is read right after the failed open, before another call can change it.
  if (!store_fd && errno == ENOENT) return report;
  if (!store_fd) return std::unexpected(system_error("cannot open the chunk store " + store));
  std::vector<std::string> prefixes;
  // The store's subdirectories have names of four characters. They are collected first and worked
  // on later, so none is removed while the store is being listed.
  if (!platform::for_each_child(store_fd.get(), [&](const char* name, unsigned char) {
        if (std::strlen(name) == 4 && name[0] != '.') prefixes.emplace_back(name);
      }))
    return std::unexpected(system_error("cannot read the chunk store " + store));
  for (const std::string& prefix : prefixes) {
    platform::UniqueFd dir = platform::open_child_directory(store_fd.get(), prefix.c_str());
    if (!dir) continue;  // not a directory (or a link): not the store's
    std::vector<std::string> unused;
    platform::for_each_child(dir.get(), [&](const char* name, unsigned char) {
      const std::string_view n(name);
      // Dot names are temporaries, and the lock means no publish is still writing them.
      if (n.starts_with('.')) {
        unused.emplace_back(n);
      } else if (is_chunk_name(n, prefix)) {
        auto hash = platform::sha256_from_hex(n.substr(0, 64));
        // Deleted only if the hash parses and no kept index names it; a doubtful file stays.
        if (hash && !needed.contains(*hash)) unused.emplace_back(n);
      }
    });
    for (const std::string& name : unused) {
      // The size has to be taken before the file is removed. If that fails the chunk is still
      // counted, just without its bytes.
      auto st = platform::stat_child(dir.get(), name.c_str());
      if (platform::remove_child(dir.get(), name.c_str()) != 0)
        return std::unexpected(system_error("cannot remove " + store + "/" + prefix + "/" + name));
      // Temporaries are removed but left out of the report, which counts chunks.
      if (name.starts_with('.')) continue;
      ++report.chunks_removed;
      if (st) report.bytes_removed += static_cast<std::uint64_t>(st->st_size);
    }
    dir.reset();
    // The result is dropped because the removal is meant to fail while needed chunks remain in the
    // directory. Untouched directories are not tried.
    if (!unused.empty()) (void)platform::remove_empty_directory(store + "/" + prefix);
  }
  return report;
}

}  // namespace cairnlight::devserver
