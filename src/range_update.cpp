#include "range_update.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api_client.hpp"
#include "install.hpp"
#include "install_manifest.hpp"
#include "install_unpack.hpp"
#include "lib.hpp"
#include "range_fetch.hpp"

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
    if (entry->is_directory && install::unpack::is_contained(entry->name))
      plan.directories.push_back(entry->name);
  }
  return plan;
}

// The files that must be fetched: named in `refetch`, or not known to be in place. With a
// manifest, a file is in place when its entry is unchanged and the file is the one written for
// it; without one, when its size and CRC-32 match.
// `intact` receives the files the manifest and their identity show in place.
std::vector<const Target*> needed_files(const std::filesystem::path& install_dir, const Plan& plan,
                                        std::span<const std::string> refetch,
                                        std::vector<install::ManifestEntry>& intact) {
  std::unordered_set<std::string> named(refetch.begin(), refetch.end());
  auto manifest = install::current_install_manifest(install_dir);
  std::unordered_map<std::string, const install::ManifestEntry*> known;
  if (manifest)
    for (const auto& entry : manifest->entries) known.emplace(entry.entry.name, &entry);

  std::vector<const Target*> needed;
  install::InstallManifest quick, full;
  for (const Target& target : plan.files) {
    if (named.contains(target.file.name)) {
      needed.push_back(&target);
    } else if (!manifest) {
      full.entries.push_back({target.file, 0, 0, 0});
    } else if (auto it = known.find(target.file.name);
               it != known.end() && it->second->entry == target.file) {
      quick.entries.push_back(*it->second);
    } else {
      needed.push_back(&target);
    }
  }
  std::unordered_set<std::string> differ;
  for (const auto& problem :
       install::verify_install(install_dir, quick, install::VerifyMode::kQuick))
    differ.insert(problem.name);
  for (const auto& problem : install::verify_install(install_dir, full, install::VerifyMode::kFull))
    differ.insert(problem.name);
  for (const Target& target : plan.files)
    if (differ.contains(target.file.name)) needed.push_back(&target);
  for (auto& entry : quick.entries)
    if (!differ.contains(entry.entry.name)) intact.push_back(std::move(entry));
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

// Writes the needed entries as their bytes arrive from the queue, in archive order.
std::expected<void, std::string> unpack_stream(const std::filesystem::path& install_dir,
                                               const zip::Directory& directory,
                                               std::span<const Target* const> needed,
                                               ranges::QueueStream& stream) {
  install::unpack::Unpacker unpacker(install_dir);
  std::vector<std::uint8_t> header;
  for (const Target* target : needed) {
    auto entry = directory.describe(target->index);
    if (!entry) return std::unexpected(entry.error());
    const auto& record = directory.record(target->index);
    header.resize(zip::kLocalHeaderSize + record.name_length);
    if (auto read = stream.read(record.local_offset, header); !read)
      return std::unexpected(std::string(zip::kIoPrefix) + read.error());
    auto data_at = directory.data_offset(target->index, *entry, header);
    if (!data_at) return std::unexpected(data_at.error());
    entry->data.stream = &stream;
    entry->data.offset = *data_at;
    if (auto written = unpacker.file(target->index, *entry); !written) return written;
  }
  return {};
}

enum class Done { kRanges, kWholeArchive };

// One attempt: the directory, the decision, then the needed entries fetched and unpacked.
std::expected<Done, Problem> update_once(const AppHandle& app, std::string_view access_token,
                                         std::string_view base_url,
                                         const std::filesystem::path& install_dir,
                                         const std::string& version,
                                         std::span<const std::string> refetch) {
  http::Request download = api_client::download_request(access_token, base_url);
  http::Session session;
  auto archive_path = whole_archive::archive_path();
  if (!archive_path) return std::unexpected(Problem{Problem::kError, archive_path.error()});
  const std::filesystem::path& archive = *archive_path;
  api_client::BuildDownload whole(app, archive);
  auto read = ranges::read_directory(session, download, whole);
  if (auto* problem = std::get_if<Problem>(&read)) return std::unexpected(*problem);
  if (auto* saved = std::get_if<ranges::WholeArchive>(&read)) {
    if (!saved->saved) return std::unexpected(Problem{Problem::kError, saved->saved.error()});
    auto installed = whole_archive::install(archive, install_dir, version);
    if (!installed) return std::unexpected(Problem{Problem::kError, installed.error()});
    return Done::kWholeArchive;
  }
  auto& remote = std::get<ranges::RemoteDirectory>(read);

  auto plan = plan_of(remote.directory);
  if (!plan) return std::unexpected(Problem{Problem::kError, plan.error()});
  std::vector<install::ManifestEntry> intact;
  auto needed = needed_files(install_dir, *plan, refetch, intact);
  // The bytes arrive in file order.
  std::sort(needed.begin(), needed.end(), [&](const Target* a, const Target* b) {
    return remote.directory.record(a->index).local_offset <
           remote.directory.record(b->index).local_offset;
  });
  auto spans = spans_of(remote.directory, needed);

  // Until the new build is recorded, what the old manifest says no longer holds.
  (void)install::forget_install_manifest(install_dir);
  {
    install::unpack::Unpacker unpacker(install_dir);
    for (const std::string& name : plan->directories)
      if (auto made = unpacker.directory(name); !made)
        return std::unexpected(Problem{Problem::kError, made.error()});
  }

  ranges::ChunkQueue queue;
  std::expected<void, Problem> fetched;
  std::thread network([&] {
    fetched =
        ranges::fetch_spans(session, download, remote.validator, remote.size, spans, queue, app);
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
  auto unpacked = unpack_stream(install_dir, remote.directory, needed, stream);
  queue.cancel();
  network.join();
  // A failure of the network explains a failure of the unpacking that starved; a network that
  // stopped because the unpacking failed does not.
  if (!unpacked && (fetched || fetched.error().message == ranges::kUnpackingStopped))
    return std::unexpected(Problem{Problem::kError, unpacked.error()});
  if (!fetched) return std::unexpected(fetched.error());

  std::vector<install::ArchiveFile> files;
  files.reserve(plan->files.size());
  for (const Target& target : plan->files) files.push_back(target.file);
  // Only speeds up later checks, so it never fails the install.
  (void)install::record_installed_files(install_dir, version, files, intact);
  if (auto recorded = install::write_installed_version(install_dir, version); !recorded)
    return std::unexpected(Problem{Problem::kError, recorded.error()});
  return Done::kRanges;
}

}  // namespace

std::expected<void, std::string> update_by_ranges(const AppHandle& app,
                                                  std::string_view access_token,
                                                  std::span<const std::string> refetch,
                                                  std::string_view base_url) {
  auto update = whole_archive::start_update(app, access_token, base_url);
  if (!update) return std::unexpected(update.error());

  // A build that changed under us gets one more try from its directory; then the whole archive.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto done =
        update_once(app, access_token, base_url, update->install_dir, update->version, refetch);
    if (done) return {};
    if (done.error().kind == Problem::kError) return std::unexpected(done.error().message);
    if (done.error().kind == Problem::kWhole) break;
  }
  return whole_archive::download_and_install(app, access_token, update->install_dir,
                                             update->version, base_url);
}

}  // namespace cairnlight
