/*
 * Splits the writing of archive entries between worker threads and the calling thread, and tries
 * out a build's places before a commit. An entry handed over in memory has its parent directory
 * opened here, then a worker decodes it into a part file named after its index. A later file()
 * call with the same index renames that part over the target; an index the workers do not hold is
 * written from the entry's own data.
 */
#include "install/stream_unpack.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "install/install_dir.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

namespace {

// Both cores: the network thread and the thread that names the files mostly wait.
constexpr std::size_t kWorkers = 2;

}  // namespace

StreamUnpacker::StreamUnpacker(const std::filesystem::path& destination)
    : unpacker_(std::make_unique<unpack::Unpacker>(destination)),
      workers_(std::make_unique<unpack::DecodeWorkers>(kWorkers)) {}

// Defined here because the header only forward-declares both types, and unique_ptr cannot delete
// an incomplete one.
StreamUnpacker::~StreamUnpacker() = default;

bool StreamUnpacker::decodes_apart(const zip::Entry& entry) {
  // Compressed data may be a little larger than the entry's size (stored in blocks, or data that
  // does not compress).
  return unpack::decoded_in_memory(entry) && entry.data.size <= 2 * unpack::kBufferedLimit;
}

std::expected<void, std::string> StreamUnpacker::decode_apart(std::size_t index, zip::Entry entry,
                                                              std::unique_ptr<std::uint8_t[]> input,
                                                              std::size_t size) {
  // Below the root the target gets a descriptor of its own: the tree may empty its directory cache
  // for later entries while a worker still writes here.
  auto target = unpacker_->part_target(entry.name);
  if (!target) return std::unexpected(target.error());
  entry.data = zip::Data{};
  // Points into the heap block `input` owns; moving the unique_ptr below leaves the bytes where
  // they are, so the span stays valid.
  entry.data.memory = {input.get(), size};
  entry.data.size = size;
  workers_->submit(index, std::move(entry), std::move(input), std::move(*target));
  return {};
}

std::expected<void, std::string> StreamUnpacker::file(std::size_t index, const zip::Entry& entry) {
  if (workers_->holds(index)) return unpacker_->place(workers_->take(index));
  return unpacker_->file(index, entry);
}

std::expected<void, std::string> check_places(const InstallDir& dir,
                                              std::span<const std::string> directories,
                                              std::span<const BuildFile* const> files) {
  unpack::DirectoryTree tree(dir.game());
  for (const std::string& name : directories)
    if (auto made = tree.open_path(name); !made) return std::unexpected(made.error());
  for (const BuildFile* target : files) {
    const std::string& name = target->file.name;
    const std::size_t slash = name.rfind('/');
    // For "a/b/c.bin" this opens "a/b", creating what is missing, and leaves "c.bin" to look up; a
    // name without a slash opens the root.
    auto parent = tree.open_path(
        slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash));
    if (!parent) return std::unexpected(parent.error());
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    auto info = platform::stat_child(*parent, leaf.c_str());
    // A name whose status cannot be read counts as free, and the two refusals below match those of
    // replaced_file.
    if (!info) continue;
    if (S_ISLNK(info->st_mode)) return std::unexpected(platform::system_error_text(ELOOP));
    if (S_ISDIR(info->st_mode)) return std::unexpected(platform::system_error_text(EISDIR));
  }
  return {};
}

}  // namespace cairnlight::install
