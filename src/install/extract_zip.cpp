// Unpacking a downloaded build into the install directory: the walk over the archive's entries
// (the parts are declared in internal/unpack.hpp).
#include "install/install.hpp"
#include "platform/fs.hpp"
#include "unpack.hpp"

namespace cairnlight::install {

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& destination) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return std::unexpected(archive.error());

  unpack::Unpacker unpacker(destination, *archive);
  for (std::size_t index = 0; index < archive->size(); ++index) {
    auto entry = archive->open(index);
    if (!entry) return std::unexpected(entry.error());
    if (!unpack::is_contained(entry->name)) continue;
    auto done =
        entry->is_directory ? unpacker.directory(entry->name) : unpacker.file(index, *entry);
    if (!done) return done;
  }
  return {};
}

}  // namespace cairnlight::install
