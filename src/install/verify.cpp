// Checking the installed files against the install manifest.
#include <cerrno>
#include <memory>
#include <utility>

#include "file_identity.hpp"
#include "install/manifest.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::install {

namespace {

using platform::last_system_error_text;
using Fd = platform::UniqueFd;

constexpr std::size_t kReadBuffer = std::size_t(1) << 20;

FileProblem problem(const ManifestEntry& entry, FileState state, std::string detail) {
  return FileProblem{entry.entry.name, state, std::move(detail)};
}

// What a file's status alone shows against the archive's entry.
std::optional<FileProblem> type_or_size_differs(const ManifestEntry& entry,
                                                const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return problem(entry, FileState::kDifferent, "not a regular file");
  if (std::uint64_t(info.st_size) != entry.entry.size)
    return problem(
        entry, FileState::kDifferent,
        "size " + std::to_string(info.st_size) + ", expected " + std::to_string(entry.entry.size));
  return std::nullopt;
}

std::optional<FileProblem> check_quick(int root, const ManifestEntry& entry) {
  auto status = platform::stat_child(root, entry.entry.name.c_str());
  if (!status) {
    if (errno == ENOENT || errno == ENOTDIR) return problem(entry, FileState::kMissing, "");
    return problem(entry, FileState::kDifferent, last_system_error_text());
  }
  const struct stat& info = *status;
  if (auto differs = type_or_size_differs(entry, info)) return differs;
  if (std::uint64_t(info.st_size) != entry.file_size || info.st_ino != entry.inode ||
      mtime_ns(info) != entry.mtime_ns)
    return problem(entry, FileState::kDifferent, "changed since the install");
  return std::nullopt;
}

std::optional<FileProblem> check_full(int root, const ManifestEntry& entry,
                                      std::unique_ptr<std::uint8_t[]>& buffer) {
  // O_NONBLOCK: a FIFO in the way must not hang the check.
  Fd file = platform::open_child_for_reading(root, entry.entry.name.c_str());
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return problem(entry, FileState::kMissing, "");
    if (errno == ELOOP) return problem(entry, FileState::kDifferent, "not a regular file");
    return problem(entry, FileState::kDifferent, last_system_error_text());
  }
  const int fd = file.get();
  auto status = platform::stat_open(fd);
  if (!status) return problem(entry, FileState::kDifferent, last_system_error_text());
  if (auto differs = type_or_size_differs(entry, *status)) return differs;
  platform::advise_sequential(fd);
  if (!buffer) buffer.reset(new std::uint8_t[kReadBuffer]);
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  // With the index's SHA-256 the check no longer rests on the CRC-32 alone.
  std::optional<platform::Sha256> hasher;
  if (entry.hashes) hasher.emplace();
  while (true) {
    const long got = platform::read_some(fd, {reinterpret_cast<char*>(buffer.get()), kReadBuffer});
    if (got < 0) return problem(entry, FileState::kDifferent, last_system_error_text());
    if (got == 0) break;
    crc = zip::crc32({buffer.get(), std::size_t(got)}, crc);
    if (hasher) hasher->update({buffer.get(), std::size_t(got)});
    total += std::uint64_t(got);
  }
  if (total != entry.entry.size)
    return problem(
        entry, FileState::kDifferent,
        "size " + std::to_string(total) + ", expected " + std::to_string(entry.entry.size));
  if (crc != entry.entry.crc32 || (hasher && hasher->finish() != entry.hashes->sha256))
    return problem(entry, FileState::kDifferent, "content differs");
  return std::nullopt;
}

}  // namespace

std::vector<FileProblem> verify_install(const std::filesystem::path& install_dir,
                                        const InstallManifest& manifest, VerifyMode mode) {
  std::vector<FileProblem> problems;
  Fd dir = platform::open_directory(install_dir);
  if (!dir) {
    for (const auto& entry : manifest.entries)
      problems.push_back(problem(entry, FileState::kMissing, ""));
    return problems;
  }
  const int root = dir.get();
  std::unique_ptr<std::uint8_t[]> buffer;
  for (const auto& entry : manifest.entries) {
    auto found =
        mode == VerifyMode::kQuick ? check_quick(root, entry) : check_full(root, entry, buffer);
    if (found) problems.push_back(std::move(*found));
  }
  return problems;
}

}  // namespace cairnlight::install
