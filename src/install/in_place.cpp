// The in-place install's moves: the mark set before its first file, cleared after the version
// is recorded (the whole archive, and a first install by ranges).
#include "install/install.hpp"
#include "install/install_dir.hpp"
#include "platform/dir.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace cairnlight::install {

std::expected<void, std::string> InstallDir::begin_in_place(const std::string& version) {
  // From here until the version is recorded the install may hold files of two builds, and says
  // so; what the old manifest says no longer holds.
  if (auto marked = write_version_record(layout_.unfinished_mark, version); !marked) return marked;
  unfinished_ = version;
  unfinished_seen_ = seen(layout_.unfinished_mark);
  (void)forget_manifest();
  return {};
}

std::expected<void, std::string> InstallDir::finish_in_place(const std::string& version) {
  if (auto flushed = flush_to_disk(); !flushed) return flushed;
  if (auto recorded = record_version(version); !recorded) return recorded;
  if (auto cleared = platform::remove_file(layout_.unfinished_mark); !cleared) return cleared;
  unfinished_.reset();
  unfinished_seen_ = {};
  // That the mark is gone lasts too (a lost removal only costs a needless run of the next update).
  if (platform::UniqueFd data = platform::open_directory(layout_.data_dir))
    (void)platform::flush_to_disk(data.get());
  return {};
}

std::expected<void, std::string> InstallDir::flush_to_disk() {
  platform::UniqueFd data = platform::open_directory(layout_.data_dir);
  if (!data || platform::flush_file_system(data.get()) != 0)
    return std::unexpected(platform::last_system_error_text());
  return {};
}

}  // namespace cairnlight::install
