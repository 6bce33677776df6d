#include "update/range_update.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api_client.hpp"
#include "chunk_queue.hpp"
#include "chunk_update.hpp"
#include "install/commit.hpp"
#include "install/manifest.hpp"
#include "install/stream_unpack.hpp"
#include "range_fetch.hpp"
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
  auto files = install::build_files(directory);
  if (!files) return std::unexpected(files.error());
  Plan plan{std::move(*files), {}};
  for (std::size_t index = 0; index < directory.size(); ++index) {
    auto entry = directory.describe(index);
    if (!entry) return std::unexpected(entry.error());
    if (entry->is_directory && install::is_contained(entry->name))
      plan.directories.push_back(entry->name);
  }
  return plan;
}

// The files that must be fetched: named in `refetch`, or not known to be in place. With a
// manifest, a file is in place when its entry is unchanged and the file is the one written for
// it; without one, when its size and CRC-32 match.
// `intact` receives the manifest's entries of the files their identity shows in place, in build
// order; `gone`, when there is a manifest, the names of its files the build no longer has.
std::vector<const Target*> needed_files(const std::filesystem::path& install_dir, const Plan& plan,
                                        std::span<const std::string> refetch,
                                        std::vector<install::ManifestEntry>& intact,
                                        std::optional<std::vector<std::string>>& gone) {
  std::unordered_set<std::string_view> named(refetch.begin(), refetch.end());
  // The manifest is read in one pass, keeping only the entries of files the build still has,
  // each moved once into the list that the quick check then reads.
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(plan.files.size());
  for (std::size_t at = 0; at < plan.files.size(); ++at)
    wanted.emplace(plan.files[at].file.name, at);
  constexpr std::size_t kNone = std::size_t(-1);
  std::vector<std::size_t> row_of(plan.files.size(), kNone);
  install::InstallManifest quick;
  std::vector<std::string> left;
  auto state = install::InstallState::open_current(install_dir);
  bool have_manifest = state && state->for_each([&](install::ManifestEntry& entry) {
    auto it = wanted.find(entry.entry.name);
    if (it == wanted.end()) {
      left.push_back(entry.entry.name);
    } else if (plan.files[it->second].file == entry.entry && !named.contains(entry.entry.name) &&
               row_of[it->second] == kNone) {
      row_of[it->second] = quick.entries.size();
      quick.entries.push_back(std::move(entry));
    }
  });
  state.reset();
  wanted = {};
  if (have_manifest)
    gone = std::move(left);
  else
    quick.entries = {};

  // What each file's check goes by, in build order (so that what is intact stays in build
  // order), and the plan's position of each.
  std::vector<const Target*> needed;
  install::InstallManifest checked;
  std::vector<std::size_t> position;
  checked.entries.reserve(have_manifest ? quick.entries.size() : plan.files.size());
  position.reserve(checked.entries.capacity());
  for (std::size_t at = 0; at < plan.files.size(); ++at) {
    const Target& target = plan.files[at];
    if (named.contains(target.file.name)) {
      needed.push_back(&target);
    } else if (!have_manifest) {
      checked.entries.push_back({target.file, 0, 0, 0, {}});
      position.push_back(at);
    } else if (row_of[at] != kNone) {
      checked.entries.push_back(std::move(quick.entries[row_of[at]]));
      position.push_back(at);
    } else {
      needed.push_back(&target);
    }
  }
  quick = {};
  row_of = {};
  const auto problems = install::verify_install(
      install_dir, checked,
      have_manifest ? install::VerifyMode::kQuick : install::VerifyMode::kFull);
  // The problems come in the order of the entries checked.
  std::vector<bool> differs(checked.entries.size(), false);
  std::size_t next = 0;
  for (const auto& problem : problems) {
    while (next < checked.entries.size() && checked.entries[next].entry.name != problem.name)
      ++next;
    if (next < checked.entries.size()) differs[next++] = true;
  }
  if (have_manifest) intact.reserve(checked.entries.size() - problems.size());
  for (std::size_t i = 0; i < checked.entries.size(); ++i) {
    if (differs[i])
      needed.push_back(&plan.files[position[i]]);
    else if (have_manifest)
      intact.push_back(std::move(checked.entries[i]));
  }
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

// Writes the needed entries into the staging folder as their bytes arrive from the queue, each
// under its staged name once complete and checked. The small entries' compressed bytes are read
// whole, then decoded and written under temporary names on worker threads while the queue goes on;
// the files still take their staged names in archive order on this thread, so the first failure
// in archive order is the one reported and nothing after it is staged.
std::expected<void, std::string> unpack_stream(const std::filesystem::path& staging,
                                               const zip::Directory& directory,
                                               std::span<const Target* const> needed,
                                               ranges::QueueStream& stream) {
  install::StreamUnpacker unpacker(staging);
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
    return unpacker.file(first.index, first.entry);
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
    entry->name = install::staged_name(target->file);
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
      if (auto handed = unpacker.decode_apart(target->index, *entry, std::move(input), size);
          !handed)
        return failed(handed.error());
      entry->data = zip::Data{};
      apart.push_back({target->index, std::move(*entry), cost});
      held += cost;
      continue;
    }
    if (auto written = write_apart(); !written) return written;
    entry->data.stream = &stream;
    entry->data.offset = *data_at;
    if (auto written = unpacker.file(target->index, *entry); !written) return written;
  }
  return write_apart();
}

enum class Done { kRanges, kWholeArchive };

// One attempt: the directory, the decision, the needed entries fetched and checked into the
// staging folder, then the commit.
std::expected<Done, Problem> update_once(const FrontEnd& app, std::string_view access_token,
                                         std::string_view base_url,
                                         const std::filesystem::path& install_dir,
                                         const std::string& version,
                                         std::span<const std::string> refetch) {
  const auto failed = [](std::string message) {
    return std::unexpected(Problem{Problem::kError, std::move(message)});
  };
  http::Request download = api_client::download_request(access_token, base_url);
  http::Session session;
  auto archive_path = whole_archive::archive_path();
  if (!archive_path) return failed(archive_path.error());
  const std::filesystem::path& archive = *archive_path;
  api_client::BuildDownload whole(app, archive);
  auto read = ranges::read_directory(session, download, whole);
  if (auto* problem = std::get_if<Problem>(&read)) return std::unexpected(*problem);
  // The version asked for before the first byte, asked again once every byte is in: a build
  // published in between may be what arrived, and is then fetched anew under its own version. (The
  // validator ties every range to the first answer, so bytes of two builds never mix.)
  const auto confirm_version = [&]() -> std::expected<void, Problem> {
    auto latest = api_client::latest_version(access_token, base_url);
    if (!latest) return failed(latest.error());
    if (*latest != version) return std::unexpected(Problem{Problem::kChanged, "a new version"});
    return {};
  };
  if (auto* saved = std::get_if<ranges::WholeArchive>(&read)) {
    if (!saved->saved) return failed(saved->saved.error());
    if (auto confirmed = confirm_version(); !confirmed) return std::unexpected(confirmed.error());
    auto installed = whole_archive::install(archive, install_dir, version);
    if (!installed) return failed(installed.error());
    return Done::kWholeArchive;
  }
  auto& remote = std::get<ranges::RemoteDirectory>(read);

  auto plan = plan_of(remote.directory);
  if (!plan) return failed(plan.error());
  std::vector<install::ManifestEntry> intact;
  std::optional<std::vector<std::string>> gone;
  auto needed = needed_files(install_dir, *plan, refetch, intact, gone);
  // The bytes arrive in file order.
  std::sort(needed.begin(), needed.end(), [&](const Target* a, const Target* b) {
    return remote.directory.record(a->index).local_offset <
           remote.directory.record(b->index).local_offset;
  });

  auto staging = install::StagingFolder::open(install_dir);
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
  if (auto placed = install::check_places(install_dir, plan->directories, needed); !placed)
    return failed(placed.error());

  // Large files the build's chunk index lets us build from chunks mostly here already; the rest
  // comes by entry ranges, its progress counted on from the chunks'.
  auto from_chunks = chunked::stage_from_chunks(
      {app, session, download, remote.directory, plan->files, install_dir, staging->path()},
      to_fetch);
  if (!from_chunks) return failed(from_chunks.error());
  to_fetch = std::move(from_chunks->by_ranges);
  const chunked::ProgressAfter progress_app(app, from_chunks->progress);

  auto spans = spans_of(remote.directory, to_fetch);
  ranges::ChunkQueue queue;
  std::expected<void, Problem> fetched;
  std::thread network([&] {
    fetched = ranges::fetch_spans(session, download, remote.validator, remote.size, spans, queue,
                                  progress_app);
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
  auto unpacked = unpack_stream(staging->path(), remote.directory, to_fetch, stream);
  queue.cancel();
  network.join();
  // A failure of the network explains a failure of the unpacking that starved; a network that
  // stopped because the unpacking failed does not.
  if (!unpacked && (fetched || fetched.error().message == ranges::kUnpackingStopped))
    return failed(unpacked.error());
  if (!fetched) return std::unexpected(fetched.error());
  if (auto confirmed = confirm_version(); !confirmed) return std::unexpected(confirmed.error());

  install::StagedBuild build;
  build.version = version;
  build.directories = plan->directories;
  build.staged.reserve(needed.size());
  for (const Target* target : needed) build.staged.push_back(target->file);
  build.files.reserve(plan->files.size());
  for (const Target& target : plan->files) build.files.push_back(target.file);
  build.hashes = std::move(from_chunks->hashes);
  // The manifest's rows were read above: the commit need not list them again.
  if (auto committed =
          install::commit_staged_build(install_dir, build, intact, gone ? &*gone : nullptr);
      !committed)
    return failed(committed.error());
  chunked::remove_chunk_cache(install_dir);
  return Done::kRanges;
}

}  // namespace

std::expected<void, std::string> update_by_ranges(const FrontEnd& app,
                                                  std::string_view access_token,
                                                  std::span<const std::string> refetch,
                                                  std::string_view base_url) {
  auto update = whole_archive::start_update(app, access_token, base_url);
  if (!update) return std::unexpected(update.error());

  // A build that changed under us gets one more try from its directory; then the whole archive.
  // Each new start asks again which version is the latest, so that the version recorded is the
  // one whose bytes were installed.
  bool changed = false;
  const auto ask_again = [&]() -> std::expected<void, std::string> {
    auto version = api_client::latest_version(access_token, base_url);
    if (!version) return std::unexpected(version.error());
    update->version = std::move(*version);
    return {};
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (changed)
      if (auto asked = ask_again(); !asked) return asked;
    auto done =
        update_once(app, access_token, base_url, update->install_dir, update->version, refetch);
    if (done) return {};
    if (done.error().kind == Problem::kError) return std::unexpected(done.error().message);
    if (done.error().kind == Problem::kWhole) break;
    changed = true;
  }
  if (changed)
    if (auto asked = ask_again(); !asked) return asked;
  return whole_archive::download_and_install(app, access_token, update->install_dir,
                                             update->version, base_url);
}

}  // namespace cairnlight
