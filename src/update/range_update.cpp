#include "update/range_update.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api_client.hpp"
#include "chunk_queue.hpp"
#include "chunk_update.hpp"
#include "install/install.hpp"
#include "install/manifest.hpp"
#include "install/staging.hpp"
#include "install/stream_unpack.hpp"
#include "install/verify.hpp"
#include "platform/dir.hpp"
#include "platform/fd.hpp"
#include "platform/sha256.hpp"
#include "range_fetch.hpp"
#include "update/build_trust.hpp"
#include "update/whole_archive.hpp"

namespace cairnlight {

namespace {

using ranges::Problem;

// Neighbouring ranges closer than this are fetched as one: a few bytes more cost less than
// another request.
constexpr std::uint64_t kMergeGap = 64 * 1024;

using Target = install::BuildFile;

// The files the build leaves behind (of several entries with one target, the last), in the
// order of their first entry, and its contained directories.
struct Plan {
  std::vector<Target> files;
  std::vector<std::string> directories;
};

std::expected<Plan, std::string> plan_of(const zip::Directory& directory) {
  Plan plan;
  auto files = install::build_files(directory, &plan.directories);
  if (!files) return std::unexpected(files.error());
  plan.files = std::move(*files);
  return plan;
}

// The files that must be fetched: named in `refetch`, or not known to be in place. With the
// install's recorded files, a file is in place when its entry is unchanged and the quick check
// found it the one written for it; without them, when its size and CRC-32 match.
// `intact` receives the recorded entries of the files in place, in build order; `others` the
// other recorded entries with a chunk list (their chunks may still serve); `gone`, when there are
// recorded files, the names of those the build no longer has.
std::vector<const Target*> needed_files(const install::InstallDir& dir, const Plan& plan,
                                        std::span<const std::string> refetch,
                                        std::optional<install::CheckedManifest> recorded,
                                        std::vector<install::ManifestEntry>& intact,
                                        std::vector<install::ManifestEntry>& others,
                                        std::optional<std::vector<std::string>>& gone) {
  std::unordered_set<std::string_view> named(refetch.begin(), refetch.end());
  std::vector<const Target*> needed;
  if (!recorded) {
    // Nothing known of the install: every file is read back, a batch at a time, so that a build
    // of many files is not listed twice (a fresh install finds each missing at once).
    constexpr std::size_t kBatch = 8192;
    install::InstallManifest checked;
    std::vector<const Target*> targets;
    const auto check_batch = [&] {
      const auto problems = install::verify_files(dir, checked, install::VerifyMode::kFull);
      // The problems come in the order of the entries checked.
      std::size_t next = 0;
      for (const auto& problem : problems) {
        while (next < checked.entries.size() && checked.entries[next].entry.name != problem.name)
          ++next;
        if (next < checked.entries.size()) needed.push_back(targets[next++]);
      }
      checked.entries.clear();
      targets.clear();
    };
    for (const Target& target : plan.files) {
      if (named.contains(target.file.name)) {
        needed.push_back(&target);
        continue;
      }
      checked.entries.push_back({target.file, 0, 0, 0, {}});
      targets.push_back(&target);
      if (targets.size() == kBatch) check_batch();
    }
    check_batch();
    return needed;
  }

  // Each recorded row matched with the build's file of its name. The rows come in the order the
  // files were first installed, nearly always the build's: a row is first tried against the file
  // after the last one matched, and only looked up by name when that is another.
  constexpr std::size_t kNone = std::size_t(-1);
  std::vector<std::size_t> row_of(plan.files.size(), kNone);
  std::unordered_map<std::string_view, std::size_t> by_name;
  const auto position = [&](const std::string& name) {
    if (by_name.empty()) {
      by_name.reserve(plan.files.size());
      for (std::size_t at = 0; at < plan.files.size(); ++at)
        by_name.emplace(plan.files[at].file.name, at);
    }
    auto found = by_name.find(name);
    return found == by_name.end() ? kNone : found->second;
  };
  std::vector<std::string> left;
  std::size_t next = 0;
  for (std::size_t row = 0; row < recorded->rows.size(); ++row) {
    const install::ManifestEntry& entry = recorded->rows[row];
    const std::size_t at =
        next < plan.files.size() && plan.files[next].file.name == entry.entry.name
            ? next
            : position(entry.entry.name);
    if (at == kNone) {
      left.push_back(entry.entry.name);
      continue;
    }
    next = at + 1;
    if (recorded->in_place[row] && plan.files[at].file == entry.entry) row_of[at] = row;
  }
  gone = std::move(left);
  // The rows of the files in place, in build order. Rows in build order already are kept where
  // they lie, moved up over those left out, rather than held a second time.
  bool in_order = true;
  for (std::size_t at = 0, last = 0; at < plan.files.size(); ++at) {
    if (row_of[at] == kNone || named.contains(plan.files[at].file.name)) {
      needed.push_back(&plan.files[at]);
      row_of[at] = kNone;
      continue;
    }
    in_order &= row_of[at] >= last;
    last = row_of[at];
  }
  auto& rows = recorded->rows;
  {
    std::vector<bool> used(rows.size(), false);
    for (std::size_t at = 0; at < plan.files.size(); ++at)
      if (row_of[at] != kNone) used[row_of[at]] = true;
    for (std::size_t row = 0; row < rows.size(); ++row)
      if (!used[row] && rows[row].hashes) others.push_back(std::move(rows[row]));
  }
  if (!in_order) {
    for (std::size_t at = 0; at < plan.files.size(); ++at)
      if (row_of[at] != kNone) intact.push_back(std::move(rows[row_of[at]]));
    return needed;
  }
  std::size_t kept = 0;
  for (std::size_t at = 0; at < plan.files.size(); ++at) {
    if (row_of[at] == kNone) continue;
    if (row_of[at] != kept) rows[kept] = std::move(rows[row_of[at]]);
    ++kept;
  }
  rows.resize(kept);
  intact = std::move(rows);
  return needed;
}

// The byte ranges that hold the needed entries (each from its local header to the next entry),
// neighbours merged.
std::vector<ranges::Span> spans_of(const zip::Directory& directory,
                                   std::span<const Target* const> needed) {
  std::vector<ranges::Span> spans;
  for (const Target* target : needed) {
    const auto& record = directory.record(target->index);
    ranges::Span span{record.local_offset, record.limit};
    if (!spans.empty() && span.begin >= spans.back().end &&
        span.begin - spans.back().end < kMergeGap) {
      spans.back().end = span.end;
    } else {
      spans.push_back(span);
    }
  }
  return spans;
}

// Where the fetched files go: into the staging folder under their staged names, or, when the
// install holds no build the commit must keep whole, in place under their own names; `start` is
// called once before the first file is written.
struct Destination {
  std::filesystem::path dir;
  bool in_place = false;
  std::function<std::expected<void, std::string>()> start;
};

// Writes the needed entries to `to` as their bytes arrive from the queue, each under its name
// there once complete and checked. The small entries' compressed bytes are read
// whole, then decoded and written under temporary names on worker threads while the queue goes on;
// the files still take their names in archive order on this thread, so the first failure in
// archive order is the one reported and nothing after it is written.
std::expected<void, std::string> unpack_stream(const Destination& to,
                                               const zip::Directory& directory,
                                               std::span<const Target* const> needed,
                                               ranges::QueueStream& stream) {
  // Made before the first file is written, the destination's start with it.
  std::optional<install::StreamUnpacker> unpacker;
  const auto begin = [&]() -> std::expected<void, std::string> {
    if (unpacker) return {};
    if (auto started = to.start(); !started) return started;
    unpacker.emplace(to.dir);
    return {};
  };
  // Entries with the workers, in archive order, and the bytes they hold there.
  struct Apart {
    std::size_t index;
    zip::Entry entry;
    std::uint64_t held;
  };
  std::deque<Apart> apart;
  std::uint64_t held = 0;
  const auto write_first = [&]() -> std::expected<void, std::string> {
    Apart first = std::move(apart.front());
    apart.pop_front();
    held -= first.held;
    return unpacker->file(first.index, first.entry);
  };
  const auto write_apart = [&]() -> std::expected<void, std::string> {
    while (!apart.empty())
      if (auto written = write_first(); !written) return written;
    return {};
  };
  // A failure of this entry comes after those handed to the workers before it.
  const auto failed = [&](std::string message) -> std::expected<void, std::string> {
    if (auto written = write_apart(); !written) return written;
    return std::unexpected(std::move(message));
  };
  std::vector<std::uint8_t> header;
  for (const Target* target : needed) {
    auto entry = directory.describe(target->index);
    if (!entry) return failed(entry.error());
    const auto& record = directory.record(target->index);
    header.resize(zip::kLocalHeaderSize + record.name_length);
    if (auto read = stream.read(record.local_offset, header); !read)
      return failed(std::string(zip::kIoPrefix) + read.error());
    auto data_at = directory.data_offset(target->index, *entry, header);
    if (!data_at) return failed(data_at.error());
    entry->name = to.in_place ? target->file.name : install::staged_name(target->file);
    if (install::StreamUnpacker::decodes_apart(*entry)) {
      const auto size = std::size_t(entry->data.size);
      // Every byte is read into it: not cleared first.
      auto input = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      // As the decoder reports a read that fails.
      if (auto read = stream.read(*data_at, {input.get(), size}); !read)
        return failed(read.error());
      const std::uint64_t cost = size + entry->size;
      while (!apart.empty() && held + cost > install::StreamUnpacker::kHeldLimit)
        if (auto written = write_first(); !written) return written;
      if (auto begun = begin(); !begun) return failed(begun.error());
      if (auto handed = unpacker->decode_apart(target->index, *entry, std::move(input), size);
          !handed)
        return failed(handed.error());
      entry->data = zip::Data{};
      apart.push_back({target->index, std::move(*entry), cost});
      held += cost;
      continue;
    }
    if (auto written = write_apart(); !written) return written;
    if (auto begun = begin(); !begun) return begun;
    entry->data.stream = &stream;
    entry->data.offset = *data_at;
    if (auto written = unpacker->file(target->index, *entry); !written) return written;
  }
  return write_apart();
}

// With keys pinned, a file counts as in place only when the manifest holds the signed SHA-256 of
// the new build for it; the others are fetched (in build order, as `needed` is).
void keep_signed_intact(const Plan& plan,
                        const std::unordered_map<std::string, install::FileHashes>& signed_hashes,
                        std::vector<install::ManifestEntry>& intact,
                        std::vector<const Target*>& needed) {
  std::unordered_set<std::string> refetched;
  std::erase_if(intact, [&](const install::ManifestEntry& entry) {
    auto it = signed_hashes.find(entry.entry.name);
    const bool same =
        it != signed_hashes.end() && entry.hashes && entry.hashes->sha256 == it->second.sha256;
    if (!same) refetched.insert(entry.entry.name);
    return !same;
  });
  if (refetched.empty()) return;
  std::unordered_set<const Target*> already(needed.begin(), needed.end());
  for (const Target& target : plan.files)
    if (refetched.contains(target.file.name) && !already.contains(&target))
      needed.push_back(&target);
}

enum class Done { kRanges, kWholeArchive };

// The SHA-256 of the file `name` below `dir`; nothing when it cannot be read.
std::optional<platform::Sha256Digest> file_sha256(const std::filesystem::path& dir,
                                                  const std::string& name) {
  platform::UniqueFd fd = platform::open_directory(dir);
  if (fd) fd = platform::open_child_for_reading(fd.get(), name.c_str());
  if (!fd) return std::nullopt;
  std::vector<char> buffer(std::size_t(1) << 20);
  platform::Sha256 hasher;
  while (true) {
    const long got = platform::read_some(fd.get(), buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) return hasher.finish();
    hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), std::size_t(got)});
  }
}

// One attempt: the directory, the decision, the needed entries fetched and checked into the
// staging folder (or in place), then the commit.
std::expected<Done, Problem> update_once(const FrontEnd& app, std::string_view access_token,
                                         std::string_view base_url, install::InstallDir& dir,
                                         const api_client::LatestBuild& latest,
                                         std::span<const std::string> refetch, bool& store_gone) {
  const std::string& version = latest.version;
  const auto failed = [](std::string message) {
    return std::unexpected(Problem{Problem::kError, std::move(message)});
  };
  http::Request download = api_client::download_request(access_token, base_url);
  http::Session session;
  // What the install holds is read and checked while the build's directory comes.
  install::ManifestCheck recorded(dir);
  auto archive_path = whole_archive::archive_path();
  if (!archive_path) return failed(archive_path.error());
  const std::filesystem::path& archive = *archive_path;
  api_client::BuildDownload whole(app, archive, whole_archive::room_check(), latest.archive);
  auto read = ranges::read_directory(session, download, whole);
  if (auto* problem = std::get_if<Problem>(&read)) return std::unexpected(*problem);
  // An archive of another size than the one named is another build (one served stale, or swapped
  // since): asked for anew.
  if (auto* remote = std::get_if<ranges::RemoteDirectory>(&read);
      remote && latest.archive && remote->size != latest.archive->size)
    return std::unexpected(Problem{Problem::kChanged, "another build"});
  // The version asked for before the first byte, asked again once every byte is in: a build
  // published in between may be what arrived, and is then fetched anew under its own version. (The
  // validator ties every range to the first answer, so bytes of two builds never mix.)
  const auto confirm_version = [&]() -> std::expected<void, Problem> {
    auto again = api_client::latest_build(access_token, base_url);
    if (!again) return failed(again.error());
    if (again->version != version || again->archive != latest.archive)
      return std::unexpected(Problem{Problem::kChanged, "a new version"});
    return {};
  };
  auto keys = build_trust::pinned_keys();
  if (!keys) return failed(keys.error());
  if (auto* saved = std::get_if<ranges::WholeArchive>(&read)) {
    if (!saved->saved) return failed(saved->saved.error());
    if (auto confirmed = confirm_version(); !confirmed) return std::unexpected(confirmed.error());
    // The check reads through the install's connection, which the install is about to change.
    (void)recorded.wait();
    std::optional<build_trust::SignedBuild> signed_build;
    if (keys->any()) {
      auto arrived = build_trust::digest_of_file(archive);
      if (!arrived) return failed(arrived.error());
      auto accepted = build_trust::accept_whole_archive(
          session, build_trust::final_request(session, download), *keys, dir, version, *arrived);
      if (!accepted) return failed(accepted.error());
      signed_build = std::move(*accepted);
    }
    auto installed =
        whole_archive::install(archive, dir, version, signed_build ? &*signed_build : nullptr);
    if (!installed) return failed(installed.error());
    return Done::kWholeArchive;
  }
  auto& remote = std::get<ranges::RemoteDirectory>(read);
  // With keys pinned every file comes through the build's signed index; a build without one is
  // taken whole.
  std::optional<build_trust::Accepted> accepted;
  std::optional<chunks::BuildIndex> signed_index;
  if (keys->any()) {
    auto statement = build_trust::fetch_and_accept(session, download, *keys, dir, version);
    if (!statement) return failed(statement.error());
    if (!statement->statement_of().index)
      return std::unexpected(Problem{Problem::kWhole, "no signed index"});
    auto index = build_trust::fetch_signed_index(session, download, statement->statement_of());
    if (!index) return failed(index.error());
    accepted = std::move(*statement);
    signed_index = std::move(*index);
  }

  auto plan = plan_of(remote.directory);
  if (!plan) return failed(plan.error());
  std::unordered_map<std::string, install::FileHashes> signed_hashes;
  if (signed_index) {
    std::vector<install::ArchiveFile> files;
    files.reserve(plan->files.size());
    for (const Target& target : plan->files) files.push_back(target.file);
    if (auto agree = build_trust::check_files_against_index(files, *signed_index); !agree)
      return failed(agree.error());
    signed_hashes = build_trust::hashes_of(*signed_index);
  }
  std::vector<install::ManifestEntry> intact, others;
  std::optional<std::vector<std::string>> gone;
  auto needed = needed_files(dir, *plan, refetch, recorded.wait(), intact, others, gone);
  if (signed_index) keep_signed_intact(*plan, signed_hashes, intact, needed);
  // The bytes arrive in file order.
  std::sort(needed.begin(), needed.end(), [&](const Target* a, const Target* b) {
    return remote.directory.record(a->index).local_offset <
           remote.directory.record(b->index).local_offset;
  });

  auto staging = install::StagingFolder::open(dir);
  if (!staging) return failed(staging.error());
  std::vector<const Target*> to_fetch;
  std::uint64_t to_write = 0;
  for (const Target* target : needed) {
    if (staging->holds(target->file)) continue;
    to_fetch.push_back(target);
    to_write += target->file.size;
  }
  if (auto fits = install::check_free_space(staging->path(), to_write); !fits)
    return failed(fits.error());
  if (auto placed = install::check_places(dir, plan->directories, needed); !placed)
    return failed(placed.error());

  // Large files the build's chunk index lets us build from chunks mostly here already; the rest
  // comes by entry ranges, its progress counted on from the chunks'.
  // The files staged from chunks are checked as they are built; the others before the commit.
  std::unordered_set<std::string> from_chunks_asked;
  if (accepted)
    for (const Target* target : to_fetch) from_chunks_asked.insert(target->file.name);
  auto from_chunks = chunked::stage_from_chunks(
      {app, session, download, remote.directory, plan->files, version, dir, intact, others,
       &store_gone, signed_index ? &*signed_index : nullptr},
      to_fetch);
  if (!from_chunks) return failed(from_chunks.error());
  to_fetch = std::move(from_chunks->by_ranges);
  for (const Target* target : to_fetch) from_chunks_asked.erase(target->file.name);
  const chunked::ProgressAfter progress_app(app, from_chunks->progress);

  // An install that holds no build the commit must keep whole (none is recorded, or an update of
  // it was cut short) takes the fetched files in place, under the unfinished mark as the whole
  // archive does: staging a first install of many files and renaming each into place costs about
  // as much again as writing them.
  // With keys pinned nothing goes in place: every file is checked against its signed SHA-256
  // before the commit names it.
  const bool in_place = (!dir.version() || dir.unfinished()) && !signed_index;
  Destination destination{staging->path(), false,
                          [] { return std::expected<void, std::string>(); }};
  if (in_place) destination = {dir.game(), true, [&] { return dir.begin_in_place(version); }};

  auto spans = spans_of(remote.directory, to_fetch);
  ranges::ChunkQueue queue;
  std::expected<void, Problem> fetched;
  std::thread network([&] {
    fetched = ranges::fetch_spans(session, download, remote.validator, remote.size, spans, queue,
                                  progress_app, staging->path());
  });
  // Whatever way the unpacking ends (an exception included), the network thread is stopped and
  // joined before the queue and the session go.
  struct Stop {
    ranges::ChunkQueue& queue;
    std::thread& thread;
    ~Stop() {
      queue.cancel();
      if (thread.joinable()) thread.join();
    }
  } stop{queue, network};
  ranges::QueueStream stream(queue);
  auto unpacked = unpack_stream(destination, remote.directory, to_fetch, stream);
  queue.cancel();
  network.join();
  // A failure of the network explains a failure of the unpacking that starved; a network that
  // stopped because the unpacking failed does not.
  if (!unpacked && (fetched || fetched.error().kind == Problem::kStopped))
    return failed(unpacked.error());
  if (!fetched) return std::unexpected(fetched.error());
  if (auto confirmed = confirm_version(); !confirmed) return std::unexpected(confirmed.error());
  // Every entry is read: the directory is not held through the commit.
  remote.directory = zip::Directory();

  install::StagedBuild build;
  build.version = version;
  // In the staging folder: every needed file but those written in place (to_fetch follows the
  // order of needed).
  auto written =
      in_place ? std::span<const Target* const>(to_fetch) : std::span<const Target* const>();
  build.staged.reserve(needed.size() - written.size());
  for (const Target* target : needed) {
    if (!written.empty() && written.front() == target) {
      written = written.subspan(1);
      continue;
    }
    build.staged.push_back(target->file);
  }
  // The index's word on a large file fetched by its entry range, once its bytes bear it out (the
  // pages are still in memory): its chunks can serve the next update.
  for (const auto& [target, hashes] : from_chunks->unchecked) {
    const auto digest = in_place ? file_sha256(dir.game(), target->file.name)
                                 : file_sha256(staging->path(), install::staged_name(target->file));
    if (digest == hashes.sha256) from_chunks->hashes.emplace(target->file.name, hashes);
  }
  // The plan is done with: its lists are handed over, not copied.
  needed = {};
  build.directories = std::move(plan->directories);
  build.files.reserve(plan->files.size());
  for (Target& target : plan->files) build.files.push_back(std::move(target.file));
  build.hashes = std::move(from_chunks->hashes);
  if (accepted) {
    // Every staged file but those just built from chunks (each checked against the signed index
    // as it was built), before the commit names any of them.
    std::vector<install::ArchiveFile> to_check;
    for (const install::ArchiveFile& file : build.staged)
      if (!from_chunks_asked.contains(file.name)) to_check.push_back(file);
    if (auto checked = build_trust::check_staged_files(staging->path(), to_check, signed_hashes);
        !checked)
      return failed(checked.error());
    build.hashes = std::move(signed_hashes);
    if (auto recorded_statement = build_trust::record(dir, *accepted); !recorded_statement)
      return failed(recorded_statement.error());
  }
  // The manifest's rows were read above: the commit need not list them again.
  if (auto committed = dir.commit_staged(build, intact, gone ? &*gone : nullptr); !committed)
    return failed(committed.error());
  install::remove_chunk_cache(dir);
  return Done::kRanges;
}

}  // namespace

std::expected<void, std::string> update_by_ranges(const FrontEnd& app,
                                                  std::string_view access_token,
                                                  std::span<const std::string> refetch,
                                                  std::string_view base_url) {
  auto dir = install::InstallDir::open(app, install::InstallDir::Access::kUpdate, true);
  if (!dir) return std::unexpected(dir.error());
  return update_by_ranges(app, *dir, access_token, refetch, base_url);
}

std::expected<void, std::string> update_by_ranges(const FrontEnd& app, install::InstallDir& dir,
                                                  std::string_view access_token,
                                                  std::span<const std::string> refetch,
                                                  std::string_view base_url) {
  if (auto locked = dir.lock_for_update(); !locked) return locked;
  auto latest = api_client::latest_build(access_token, base_url);
  if (!latest) return std::unexpected(latest.error());
  return update_by_ranges_to(app, dir, access_token, std::move(*latest), refetch, base_url,
                             api_client::Partial::kKeep);
}

std::expected<void, std::string> update_by_ranges_to(const FrontEnd& app, install::InstallDir& dir,
                                                     std::string_view access_token,
                                                     api_client::LatestBuild latest,
                                                     std::span<const std::string> refetch,
                                                     std::string_view base_url,
                                                     api_client::Partial partial) {
  // A build that changed under us gets one more try from its directory; then the whole archive.
  // Each new start asks again which version is the latest, so that the version recorded is the
  // one whose bytes were installed.
  bool changed = false;
  bool store_gone = false;
  const auto ask_again = [&]() -> std::expected<void, std::string> {
    auto latest_again = api_client::latest_build(access_token, base_url);
    if (!latest_again) return std::unexpected(latest_again.error());
    latest = std::move(*latest_again);
    return {};
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (changed)
      if (auto asked = ask_again(); !asked) return asked;
    auto done = update_once(app, access_token, base_url, dir, latest, refetch, store_gone);
    if (done) return {};
    if (done.error().kind == Problem::kError || done.error().kind == Problem::kStopped)
      return std::unexpected(done.error().message);
    if (done.error().kind == Problem::kWhole) break;
    changed = true;
  }
  if (changed)
    if (auto asked = ask_again(); !asked) return asked;
  return whole_archive::download_and_install(app, access_token, dir, latest.version, base_url,
                                             latest.archive, partial);
}

}  // namespace cairnlight
