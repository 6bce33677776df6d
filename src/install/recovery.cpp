// What an opening for an update finishes of a run that was cut short: the pending commit, the
// part files an in-place unpack left, and the manifest of earlier launchers.
#include <dirent.h>
#include <sys/stat.h>

#include "install/install_dir.hpp"
#include "manifest_rows.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

using Fd = platform::UniqueFd;

void remove_parts_below(int dir, int depth) {
  // Far deeper than any build; a bound keeps a planted loop of bind mounts from recursing on.
  if (depth > 256) return;
  platform::for_each_child_typed(dir, [&](const char* name, unsigned char type) {
    if (type == DT_DIR) {
      Fd child = platform::open_child_directory(dir, name);
      if (child) remove_parts_below(child.get(), depth + 1);
    } else if (unpack::is_part_name(name)) {
      (void)platform::remove_child(dir, name);
    }
  });
}

}  // namespace

std::expected<void, std::string> InstallDir::recover() {
  if (auto finished = finish_pending_commit(); !finished) return std::unexpected(finished.error());
  if (unfinished_) remove_leftover_parts();
  import_legacy_manifest();
  return {};
}

void InstallDir::remove_leftover_parts() {
  Fd root = platform::open_directory(layout_.game);
  if (root) remove_parts_below(root.get(), 0);
}

void InstallDir::import_legacy_manifest() {
  if (!platform::exists(layout_.legacy_manifest)) return;
  if (!platform::exists(layout_.state_database))
    if (auto manifest = rows::read_legacy_manifest(layout_.legacy_manifest))
      if (!write_manifest(*manifest)) return;  // tried again next time
  (void)platform::remove_file(layout_.legacy_manifest);
}

}  // namespace cairnlight::install
