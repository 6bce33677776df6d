// The builds directory: published archives, their records and the latest pointer.
//
// Builds directory layout, written only by `publish` (and thinned by `prune`):
//   DIR/VERSION/linux.zip    the archive as published, never rewritten
//   DIR/VERSION/linux.json   {"sha256":"<hex>","size":N} of that archive
//   DIR/VERSION/linux.zip.index   the chunk index of the build (chunks/index.hpp); builds
//                            published before the chunk store have none
//   DIR/VERSION/linux.zip.statement, linux.zip.sig   its signed statement and signature
//                            (chunks/statement.hpp), when it was published or rolled back to
//                            with a signing key
//   DIR/chunks/ABCD/HASH.zst the chunks of every version (chunks/store.hpp), each stored once
//   DIR/latest               the latest version's name and a line break, replaced by rename
//   DIR/.lock                held while publish, rollback or prune changes the directory
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/signing.hpp"
#include "platform/fd.hpp"
#include "platform/sha256.hpp"

namespace cairnlight::devserver {

// Why `version` cannot name a published build, or nothing when it can. A version becomes a
// directory name and part of a URL path, so it must stay one plain path component.
std::expected<void, std::string> check_version_name(std::string_view version);

// Checks that the open file's first `size` bytes end with ZIP end records that fit them, found
// as the launcher finds them.
std::expected<void, std::string> check_zip_end(int fd, std::uint64_t size);

struct PublishedBuild {
  std::string version;
  std::string sha256_hex;
  std::uint64_t size = 0;
  std::uint64_t sequence = 0;  // of its signed statement; 0 when published unsigned
};

// Copies the archive under DIR/VERSION, hashing it on the way, writes the chunks of its files
// into the store and its index beside it, and only then points DIR/latest at it. A version that is
// already published is refused: its bytes must never change under a digest that clients may have
// seen. With a signing key the build's signed statement goes beside it (statements.hpp).
std::expected<PublishedBuild, std::string> publish_build(
    const std::string& builds_dir, const std::string& version, const std::string& archive_path,
    const chunks::SigningKey* signing_key = nullptr);

// Every published version, in name order, with its recorded size and digest.
std::expected<std::vector<PublishedBuild>, std::string> list_builds(const std::string& builds_dir);

// Points DIR/latest at a version published before, after checking that its build is whole; the
// pointer is replaced by rename, so the server sees the old or the new version.
std::expected<void, std::string> rollback_latest(const std::string& builds_dir,
                                                 const std::string& version);

// Held by publish and rollback while they change the builds directory, and by prune while it
// works out what nothing needs and removes it: publish writes its chunks before the index that
// names them, so a chunk no index names yet may be one a publish in progress is about to name.
// The file is DIR/.lock (a dot name is never a version).
inline constexpr std::string_view kBuildsLockName = ".lock";

struct PruneReport {
  std::vector<std::string> kept, removed;  // versions, newest first
  std::uint64_t chunks_removed = 0;
  std::uint64_t bytes_removed = 0;
};

// Keeps the `keep` most recently published versions and the one `latest` names, removes every
// other version, then every chunk that no kept index names, and what cut-short publishes and
// prunes left. Each version disappears at once (renamed away before its files are removed), and
// versions go before chunks, so at every moment each index still there has all its chunks. Waits
// for publishes in progress. A kept version whose index cannot be read stops it before anything
// is removed.
std::expected<PruneReport, std::string> prune_builds(const std::string& builds_dir,
                                                     std::size_t keep);

// A failure while serving: the HTTP status, the short text for the client and the detail for
// the server's log.
struct ServeFailure {
  int status;
  std::string message;
  std::string detail;
};

std::expected<std::string, ServeFailure> read_latest_version(const std::string& builds_dir);

struct OpenBuild {
  std::string version;
  std::shared_ptr<platform::UniqueFd> file;
  std::uint64_t size = 0;
  std::string sha256_hex;
};

// Opens the version's linux archive and checks it against its recorded size and the ZIP tail,
// so that a damaged file is refused before any byte of it is sent.
std::expected<OpenBuild, ServeFailure> open_build(const std::string& builds_dir,
                                                  const std::string& version);

// A file of the chunk store, open, with its size.
struct OpenStoreFile {
  std::shared_ptr<platform::UniqueFd> file;
  std::uint64_t size = 0;
};

// A file `relative` to the builds directory, opened beneath it without following links, to be
// served: 404 when it is not there; a file over `cap` is damaged.
std::expected<OpenStoreFile, ServeFailure> open_store_file(const std::string& builds_dir,
                                                           const std::string& relative,
                                                           std::uint64_t cap);

// The version's chunk index: 404 when the build has none (published before the store).
std::expected<OpenStoreFile, ServeFailure> open_build_index(const std::string& builds_dir,
                                                            const std::string& version);

// The stored chunk with this hash: 404 when the store does not hold it.
std::expected<OpenStoreFile, ServeFailure> open_stored_chunk(const std::string& builds_dir,
                                                             const platform::Sha256Digest& hash);

// SHA-256 of the whole open file, read from offset 0; fails when fewer than `size` bytes come.
std::expected<std::string, std::string> sha256_file_hex(int fd, std::uint64_t size);

// Lower-case hexadecimal.
std::string to_hex(const unsigned char* bytes, std::size_t n);

}  // namespace cairnlight::devserver
