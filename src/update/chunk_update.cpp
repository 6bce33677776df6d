#include "chunk_update.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "chunks/chunker.hpp"
#include "chunks/digest_hash.hpp"
#include "chunks/index.hpp"
#include "chunks/store.hpp"
#include "install/staging.hpp"
#include "install/verify.hpp"
#include "platform/dir.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/http/parallel_get.hpp"
#include "platform/regular_file.hpp"
#include "platform/sha256.hpp"
#include "records.hpp"

namespace cairnlight::chunked {

namespace {

using chunks::ChunkRef;
using install::BuildFile;
using platform::Sha256Digest;
using platform::UniqueFd;

// A stored chunk is one zstd frame of at most kMaxChunk bytes: incompressible bytes grow a
// little in it, never by half.
constexpr std::size_t kMaxStoredChunk = chunks::kMaxChunk + chunks::kMaxChunk / 2;
constexpr std::size_t kReadPiece = std::size_t(1) << 20;
// The file a chunked file is written to before it is checked and takes its staged name.
constexpr const char* kPartName = "chunked.part";

using chunks::DigestHash;

std::chrono::milliseconds store_silence = kStoreSilence;

std::string cache_name(const Sha256Digest& hash) {
  return platform::to_hex(hash) + ".zst";
}

// Reads exactly `out.size()` bytes at `offset`.
bool read_exactly_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  auto got = platform::read_at(fd, offset, {reinterpret_cast<char*>(out.data()), out.size()});
  return got && *got == out.size();
}

// The body of an answer without the index, read to keep the connection.
constexpr std::size_t kMaxSkipped = 64 * 1024;

// The index of the build, or nothing when there is none to rely on (missing, too large, damaged).
std::optional<chunks::BuildIndex> fetch_index(const Context& context) {
  class Handler : public http::ResponseHandler {
   public:
    std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
      // A short answer without an index is read to its end, keeping the connection for the
      // ranges.
      found = head.status == 200;
      if (auto length = head.content_length();
          length && *length > (found ? chunks::kMaxIndexSize : kMaxSkipped))
        return std::unexpected(std::string("too large"));
      return {};
    }
    std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
      if (bytes.size() + chunk.size() > (found ? chunks::kMaxIndexSize : kMaxSkipped))
        return std::unexpected(std::string("too large"));
      http::append_body(bytes, chunk);
      return http::BodyStep::kContinue;
    }
    bool found = false;
    std::vector<std::uint8_t> bytes;
  } handler;
  http::Request request;
  request.url = chunks::index_url(context.download.url);
  request.bearer_token = context.download.bearer_token;
  request.timeouts = context.download.timeouts;
  auto end = context.session.exchange(request, handler);
  if (!end || *end != http::BodyEnd::kComplete || !handler.found) return std::nullopt;
  auto index = chunks::decode_index(handler.bytes);
  if (!index) return std::nullopt;
  return std::move(*index);
}

// The chunks this machine holds: in installed files (by the manifest's chunk lists, or cut here)
// and in the cache of chunks fetched earlier. Every read is checked against the chunk's hash, so
// a file changed behind the manifest's back gives nothing wrong.
class LocalChunks {
 public:
  explicit LocalChunks(const install::InstallDir& dir)
      : dir_(dir), cache_(dir.layout().chunk_cache) {
    root_ = platform::open_directory(dir.game());
    cache_fd_ = platform::open_directory(cache_);
  }

  // The manifest's files with a chunk list, trusted once their identity shows them intact.
  void add_manifest(std::span<const install::ManifestEntry> entries) {
    for (const auto& entry : entries) {
      if (!entry.hashes) continue;
      const std::size_t source = add_source(entry.entry.name, entry);
      std::uint64_t offset = 0;
      for (const ChunkRef& chunk : entry.hashes->chunks) {
        places_.emplace(chunk.hash, Place{source, offset, chunk.size});
        offset += chunk.size;
      }
    }
  }

  // Whether the manifest vouches for the installed file `name` as it is now.
  bool vouched_for(const std::string& name) {
    auto it = by_name_.find(name);
    return it != by_name_.end() && intact(it->second);
  }

  // The installed file `name` cut into chunks here.
  void scan(const std::string& name) {
    if (!root_) return;
    UniqueFd file = platform::open_child_for_reading(root_.get(), name.c_str());
    if (!file) return;
    auto status = platform::stat_open(file.get());
    if (!status || !S_ISREG(status->st_mode)) return;
    platform::advise_sequential(file.get());
    const std::size_t source = add_source(name, std::nullopt);
    sources_[source].state = State::kIntact;
    chunks::Chunker chunker;
    platform::Sha256 hasher;
    std::vector<std::uint8_t> piece(kReadPiece);
    std::uint64_t start = 0;  // of the chunk being cut
    std::size_t pending = 0;  // its bytes already hashed
    const auto cut = [&](std::size_t length) {
      places_.emplace(hasher.finish(), Place{source, start, std::uint32_t(length)});
      start += length;
      pending = 0;
    };
    while (true) {
      const long got =
          platform::read_some(file.get(), {reinterpret_cast<char*>(piece.data()), piece.size()});
      if (got < 0) return;
      if (got == 0) break;
      std::span<const std::uint8_t> bytes(piece.data(), std::size_t(got));
      std::size_t at = 0;
      for (std::size_t length : chunker.feed(bytes)) {
        const std::size_t rest = length - pending;
        hasher.update(bytes.subspan(at, rest));
        at += rest;
        cut(length);
      }
      hasher.update(bytes.subspan(at));
      pending += bytes.size() - at;
    }
    if (const std::size_t last = chunker.finish(); last > 0) cut(last);
  }

  bool in_cache(const Sha256Digest& hash) const {
    return cache_fd_ && platform::stat_child(cache_fd_.get(), cache_name(hash).c_str());
  }

  bool has(const Sha256Digest& hash) {
    auto [from, to] = places_.equal_range(hash);
    for (auto it = from; it != to; ++it)
      if (intact(it->second.source)) return true;
    return in_cache(hash);
  }

  // The chunk's bytes, checked; nothing when no place holds them any more.
  std::optional<std::vector<std::uint8_t>> read(const ChunkRef& chunk) {
    std::vector<std::uint8_t> bytes(chunk.size);
    auto [from, to] = places_.equal_range(chunk.hash);
    for (auto it = from; it != to; ++it) {
      const Place& place = it->second;
      if (place.size != chunk.size || !intact(place.source)) continue;
      const int fd = open_source(place.source);
      if (fd >= 0 && read_exactly_at(fd, bytes, place.offset) &&
          platform::sha256(bytes) == chunk.hash)
        return bytes;
    }
    if (!cache_fd_) return std::nullopt;
    const std::string name = cache_name(chunk.hash);
    UniqueFd file = platform::open_child_for_reading(cache_fd_.get(), name.c_str());
    if (!file) return std::nullopt;
    auto stored = platform::read_all(file.get(), kMaxStoredChunk);
    if (stored) {
      auto decoded = chunks::decompress_chunk(
          {reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()}, chunk.hash,
          chunk.size);
      if (decoded) return std::move(*decoded);
    }
    (void)platform::remove_child(cache_fd_.get(), name.c_str());
    return std::nullopt;
  }

  // Keeps a fetched chunk (as stored, checked by the caller) for this update and a resumed one.
  std::expected<void, std::string> keep(const Sha256Digest& hash,
                                        std::span<const std::uint8_t> stored) {
    if (!cache_fd_) {
      if (auto made = platform::create_directories(cache_); !made) return made;
      cache_fd_ = platform::open_directory(cache_);
      if (!cache_fd_) return std::unexpected(platform::last_system_error_text());
    }
    // Not flushed: every read of it is checked again, and a lost one is fetched again.
    const std::string name = cache_name(hash), part = name + ".part";
    (void)platform::remove_child(cache_fd_.get(), part.c_str());
    UniqueFd file = platform::create_child_file(cache_fd_.get(), part.c_str(), 0666);
    if (!file) return std::unexpected(platform::last_system_error_text());
    auto written = platform::write_all(
        file.get(), {reinterpret_cast<const char*>(stored.data()), stored.size()});
    if (written) written = file.close();
    if (written &&
        platform::rename_child(cache_fd_.get(), part.c_str(), cache_fd_.get(), name.c_str()) != 0)
      written = std::unexpected(platform::last_system_error_text());
    if (!written) platform::discard_child(cache_fd_.get(), part.c_str());
    return written;
  }

 private:
  enum class State { kUnknown, kIntact, kChanged };
  struct Source {
    std::string name;
    std::optional<install::ManifestEntry> entry;  // to check its identity against
    State state = State::kUnknown;
    UniqueFd fd;
  };
  struct Place {
    std::size_t source = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };

  std::size_t add_source(const std::string& name, std::optional<install::ManifestEntry> entry) {
    sources_.push_back(Source{name, std::move(entry), State::kUnknown, {}});
    if (sources_.back().entry) by_name_.emplace(name, sources_.size() - 1);
    return sources_.size() - 1;
  }

  bool intact(std::size_t source) {
    Source& s = sources_[source];
    if (s.state == State::kUnknown) {
      install::InstallManifest one;
      one.entries.push_back(*s.entry);
      s.state = install::verify_files(dir_, one, install::VerifyMode::kQuick).empty()
                    ? State::kIntact
                    : State::kChanged;
    }
    return s.state == State::kIntact;
  }

  int open_source(std::size_t source) {
    Source& s = sources_[source];
    if (!s.fd && root_) {
      // A build of many small files must not run out of descriptors.
      if (++open_ > 64) {
        for (Source& other : sources_) other.fd.reset();
        open_ = 1;
      }
      s.fd = platform::open_child_for_reading(root_.get(), s.name.c_str());
    }
    return s.fd ? s.fd.get() : -1;
  }

  const install::InstallDir& dir_;
  std::filesystem::path cache_;
  UniqueFd root_;
  UniqueFd cache_fd_;
  std::vector<Source> sources_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_multimap<Sha256Digest, Place, DigestHash> places_;
  int open_ = 0;
};

enum class Built {
  kStaged,
  kChunkMissing,  // the store could not give one
  kNotTheFile,    // every chunk checked, yet the file is not what the index said
};

// Writes `file` from its chunks into the staging folder under its staged name, checked against
// the directory (size, CRC-32) and the index (SHA-256); short of that nothing is staged. An error:
// the staging folder failed us.
std::expected<Built, std::string> assemble(int staging, const BuildFile& target,
                                           const chunks::IndexFile& described, LocalChunks& local) {
  (void)platform::remove_child(staging, kPartName);
  UniqueFd out = platform::create_child_file(staging, kPartName, 0666);
  if (!out) return std::unexpected(platform::last_system_error_text());
  platform::Sha256 hasher;
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  bool whole = true;
  for (const ChunkRef& chunk : described.chunks) {
    auto bytes = local.read(chunk);
    if (!bytes) {
      whole = false;
      break;
    }
    if (auto wrote = platform::write_all(
            out.get(), {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
        !wrote) {
      platform::discard_child(staging, kPartName);
      return std::unexpected(wrote.error());
    }
    hasher.update(*bytes);
    crc = zip::crc32(*bytes, crc);
    written += bytes->size();
  }
  platform::start_writing_out(out.get());  // for the flush before the journal
  if (auto closed = out.close(); !closed) {
    platform::discard_child(staging, kPartName);
    return std::unexpected(closed.error());
  }
  if (!whole || written != target.file.size || crc != target.file.crc32 ||
      hasher.finish() != described.sha256) {
    platform::discard_child(staging, kPartName);
    return whole ? Built::kNotTheFile : Built::kChunkMissing;
  }
  const std::string name = install::staged_name(target.file);
  if (platform::rename_child(staging, kPartName, staging, name.c_str()) != 0) {
    platform::discard_child(staging, kPartName);
    return std::unexpected(platform::last_system_error_text());
  }
  return Built::kStaged;
}

}  // namespace

void ProgressAfter::emit(std::string_view event, const Json& payload) const {
  if (event != "download-progress" || base_ == 0 || !payload.is_object())
    return app_.emit(event, payload);
  Json shifted = payload;
  shifted["downloaded"] = base_ + payload.value("downloaded", std::uint64_t(0));
  shifted["total"] = base_ + payload.value("total", std::uint64_t(0));
  app_.emit(event, shifted);
}

std::expected<Staged, std::string> stage_from_chunks(const Context& context,
                                                     std::span<const BuildFile* const> to_fetch) {
  Staged staged;
  staged.by_ranges.assign(to_fetch.begin(), to_fetch.end());
  bool worth_it = false;
  for (const BuildFile* target : to_fetch) worth_it |= target->file.size >= kMinChunkedFile;
  if (!worth_it || (context.store_gone && *context.store_gone)) return staged;
  std::optional<chunks::BuildIndex> fetched;
  const chunks::BuildIndex* index = context.signed_index;
  if (!index) {
    fetched = fetch_index(context);
    // An index published for another version (a host serving a stale one, a rollback meanwhile)
    // describes other bytes: the entry ranges of this build's archive stay.
    if (!fetched || fetched->version != context.version) return staged;
    index = &*fetched;
  }

  // Only what agrees with the directory is used; only what was built from it and checked is
  // recorded (a SHA-256 or chunk list taken on the index's word would mislead a full verify and
  // the next update).
  std::unordered_map<std::string_view, const chunks::IndexFile*> described;
  for (const chunks::IndexFile& file : index->files) described.emplace(file.name, &file);
  const auto agreeing = [&](const install::ArchiveFile& file) -> const chunks::IndexFile* {
    auto it = described.find(file.name);
    if (it == described.end() || it->second->size != file.size || it->second->crc32 != file.crc32)
      return nullptr;
    return it->second;
  };
  // What is left to the entry ranges, whatever the chunks give: the index's word on it awaits the
  // written bytes.
  const auto leave_unchecked = [&] {
    for (const BuildFile* target : staged.by_ranges)
      if (target->file.size >= kMinChunkedFile)
        if (const auto* file = agreeing(target->file))
          staged.unchecked.push_back({target, install::FileHashes{file->sha256, file->chunks}});
    return staged;
  };

  // The rows the update already read: the manifest is not read a second time.
  LocalChunks local(context.install);
  local.add_manifest(context.intact);
  local.add_manifest(context.others);

  // The files worth building from chunks: large, described alike, with some chunk here already
  // (one with none is cheaper by its entry range).
  struct Chunked {
    const BuildFile* target;
    const chunks::IndexFile* described;
  };
  std::vector<Chunked> chunked;
  std::vector<const BuildFile*> by_ranges;
  std::vector<ChunkRef> missing;
  std::unordered_set<Sha256Digest, DigestHash> wanted;
  for (const BuildFile* target : to_fetch) {
    const chunks::IndexFile* file =
        target->file.size >= kMinChunkedFile ? agreeing(target->file) : nullptr;
    if (file && !local.vouched_for(target->file.name)) local.scan(target->file.name);
    std::size_t here = 0;
    if (file)
      for (const ChunkRef& chunk : file->chunks) here += local.has(chunk.hash);
    if (here == 0) {
      by_ranges.push_back(target);
      continue;
    }
    chunked.push_back({target, file});
    for (const ChunkRef& chunk : file->chunks)
      if (!local.has(chunk.hash) && wanted.insert(chunk.hash).second) missing.push_back(chunk);
  }
  if (chunked.empty()) return leave_unchecked();

  // The missing chunks, many in flight; each checked before it is kept. One the store cannot
  // give leaves its file to the entry ranges.
  DownloadProgress progress;
  for (const ChunkRef& chunk : missing) progress.total += chunk.size;
  for (const BuildFile* target : by_ranges) {
    const auto& record = context.directory.record(target->index);
    progress.total += record.limit - record.local_offset;
  }
  const std::string index_url = chunks::index_url(context.download.url);
  std::vector<http::GetRequest> requests;
  requests.reserve(missing.size());
  for (const ChunkRef& chunk : missing)
    requests.push_back({chunks::chunk_url(index_url, chunk.hash), context.download.bearer_token});
  http::GetLimits limits;
  limits.max_body = kMaxStoredChunk;
  limits.timeouts = context.download.timeouts;
  limits.give_up_after = store_silence;
  std::expected<void, std::string> kept;
  http::get_all(requests, limits, [&](std::size_t i, http::GetResult result) {
    progress.downloaded += missing[i].size;
    context.app.emit("download-progress", to_json(progress));
    if (!result) {
      if (result.error().message == http::kGivenUpMessage && context.store_gone)
        *context.store_gone = true;
      return true;
    }
    if (!chunks::decompress_chunk(*result, missing[i].hash, missing[i].size)) return true;
    kept = local.keep(missing[i].hash, *result);
    return bool(kept);
  });
  if (!kept) return std::unexpected(kept.error());
  staged.progress = progress.downloaded;

  UniqueFd staging = platform::open_directory(context.install.layout().staging);
  if (!staging) return std::unexpected(platform::last_system_error_text());
  std::unordered_set<const BuildFile*> built;
  for (const Chunked& file : chunked) {
    auto done = assemble(staging.get(), *file.target, *file.described, local);
    if (!done) return std::unexpected(done.error());
    if (*done != Built::kStaged) continue;
    built.insert(file.target);
    staged.hashes.emplace(file.target->file.name,
                          install::FileHashes{file.described->sha256, file.described->chunks});
  }
  std::erase_if(staged.by_ranges, [&](const BuildFile* target) { return built.contains(target); });
  return leave_unchecked();
}

void set_store_silence(std::chrono::milliseconds silence) {
  store_silence = silence;
}

}  // namespace cairnlight::chunked
