/*
 * Works out how the manifest rows must change for a staged build. put_rows walks the build's files
 * in order and hands rows to the `put` callback, either all of them or only the new, changed and
 * rehashed ones; gone_rows lists the stored names that the build no longer has. Neither changes
 * the database itself: storing is up to `put`, and deleting the gone rows is up to the caller.
 */
#include "manifest_diff.hpp"

#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>
#include <sys/stat.h>

#include "file_identity.hpp"
#include "install/staging.hpp"
#include "platform/dir.hpp"

namespace cairnlight::install::diff {

using platform::last_system_error_text;
using platform::open_directory;
using Fd = platform::UniqueFd;

// Gives one pointer per file, null where `intact` has no such name. If `intact` follows the order
// of `files`, one pass is enough: files a, b, c against a, c give a, null, c. Otherwise the pass
// ends with entries left over and a map fills each slot again. The pointers refer into `intact`,
// which must outlive them.
std::vector<const ManifestEntry*> match_intact(std::span<const ArchiveFile> files,
                                               std::span<const ManifestEntry> intact) {
  std::vector<const ManifestEntry*> match(files.size(), nullptr);
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size() && next < intact.size(); ++i)
    if (intact[next].entry.name == files[i].name) match[i] = &intact[next++];
  if (next == intact.size()) return match;
  std::unordered_map<std::string_view, const ManifestEntry*> known;
  known.reserve(intact.size());
  for (const auto& entry : intact) known.emplace(entry.entry.name, &entry);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto it = known.find(files[i].name);
    match[i] = it == known.end() ? nullptr : it->second;
  }
  return match;
}

std::expected<void, std::string> put_rows(
    const InstallDir& dir, const StagedBuild& build, std::span<const ManifestEntry> intact,
    bool only_changed,
    const std::function<std::expected<void, std::string>(const ManifestEntry&)>& put) {
  Fd staging = open_directory(dir.layout().staging);
  if (!staging) return std::unexpected(last_system_error_text());
  // Failing to open it is not an error yet: the directory is needed only for an unstaged file
  // without a matching row.
  Fd root = open_directory(dir.game());
  const auto known = match_intact(build.files, intact);
  std::unordered_set<std::string_view> staged;
  for (const auto& file : build.staged) staged.insert(file.name);
  for (std::size_t i = 0; i < build.files.size(); ++i) {
    const ArchiveFile& file = build.files[i];
    const auto hashes = build.hashes.empty() ? build.hashes.end() : build.hashes.find(file.name);
    const bool is_staged = !staged.empty() && staged.contains(file.name);
    if (const ManifestEntry* row = known[i]; !is_staged && row && row->entry == file) {
      // Unchanged but for what the build's index says of it.
      const bool rehashed = hashes != build.hashes.end() && row->hashes != hashes->second;
      if (only_changed && !rehashed) continue;
      if (!rehashed) {
        if (auto written = put(*row); !written) return written;
        continue;
      }
      ManifestEntry entry = *row;
      entry.hashes = hashes->second;
      if (auto written = put(entry); !written) return written;
      continue;
    }
    // A staged file is not in its final place yet. Its identity can be taken in staging because a
    // rename within a file system keeps the inode and modification time.
    std::optional<struct stat> info;
    if (is_staged)
      info = platform::stat_child(staging.get(), staged_name(file).c_str());
    else if (root)
      info = platform::stat_child(root.get(), file.name.c_str());
    if (!info) return std::unexpected(last_system_error_text());
    ManifestEntry entry{file, std::uint64_t(info->st_size), mtime_ns(*info), info->st_ino, {}};
    if (hashes != build.hashes.end()) entry.hashes = hashes->second;
    if (auto written = put(entry); !written) return written;
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> gone_rows(state::Db& db,
                                                               const StagedBuild& build) {
  std::unordered_set<std::string_view> names;
  names.reserve(build.files.size());
  for (const auto& file : build.files) names.insert(file.name);
  std::vector<std::string> gone;
  auto all = db.prepare("SELECT name FROM files");
  if (!all) return std::unexpected(all.error());
  int step;
  while ((step = all->step()) == SQLITE_ROW)
    if (!names.contains(all->text(0))) gone.emplace_back(all->text(0));
  // The loop also ends on a failed step, and a partial list must not pass for the full one.
  if (step != SQLITE_DONE) return std::unexpected(db.error());
  return gone;
}

}  // namespace cairnlight::install::diff
