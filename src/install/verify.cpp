// Checking the installed files against the install manifest.
#include "install/verify.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>

#include "file_identity.hpp"
#include "install/verify.hpp"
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

// The directories that hold the files, kept open while the check runs, so that each file's
// status is asked by its last name alone: resolving every path from the top again cost more than
// the status itself at many files. Opened as a path below the install (links in it followed, as
// asking by the whole path did).
class ParentDirs {
 public:
  explicit ParentDirs(int root) : root_(root) {}

  // The directory to ask and the name to ask it for; the install's root and the whole name when
  // the parent cannot be opened (the status call then gives the reason).
  std::pair<int, const char*> locate(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {root_, name.c_str()};
    const std::string_view parent(name.data(), slash);
    auto found = open_.find(parent);
    if (found == open_.end()) {
      // A bound on open descriptors; builds keep far fewer directories than this in one pass.
      if (open_.size() >= kMaxOpen) open_.clear();
      std::string key(parent);
      Fd fd = platform::open_child_directory(root_, key.c_str());
      if (!fd) return {root_, name.c_str()};
      found = open_.emplace(std::move(key), std::move(fd)).first;
    }
    return {found->second.get(), name.c_str() + slash + 1};
  }

 private:
  static constexpr std::size_t kMaxOpen = 512;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  int root_;
  std::unordered_map<std::string, Fd, Hash, std::equal_to<>> open_;
};

std::optional<FileProblem> check_quick(ParentDirs& dirs, const ManifestEntry& entry) {
  const auto [dir, leaf] = dirs.locate(entry.entry.name);
  auto status = platform::child_status(dir, leaf);
  if (!status) {
    if (status.error().kind == platform::ErrorKind::kMissing)
      return problem(entry, FileState::kMissing, "");
    return problem(entry, FileState::kDifferent, std::move(status.error().message));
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
  auto opened = platform::open_child_to_read(root, entry.entry.name.c_str());
  if (!opened) {
    switch (opened.error().kind) {
      case platform::ErrorKind::kMissing:
        return problem(entry, FileState::kMissing, "");
      case platform::ErrorKind::kLink:
        return problem(entry, FileState::kDifferent, "not a regular file");
      default:
        return problem(entry, FileState::kDifferent, std::move(opened.error().message));
    }
  }
  const int fd = opened->get();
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

std::vector<FileProblem> verify_files(const InstallDir& install, const InstallManifest& manifest,
                                      VerifyMode mode) {
  std::vector<FileProblem> problems;
  Fd dir = platform::open_directory(install.game());
  if (!dir) {
    for (const auto& entry : manifest.entries)
      problems.push_back(problem(entry, FileState::kMissing, ""));
    return problems;
  }
  // A list held in memory is small (one file, or a batch): checked on this thread. The whole
  // install's check, read from the database, is check_state's.
  const int root = dir.get();
  ParentDirs dirs(root);
  std::unique_ptr<std::uint8_t[]> buffer;
  for (const ManifestEntry& entry : manifest.entries) {
    auto found =
        mode == VerifyMode::kQuick ? check_quick(dirs, entry) : check_full(root, entry, buffer);
    if (found) problems.push_back(std::move(*found));
  }
  return problems;
}

namespace {

// Reads every entry of `state` and checks its file, handing each entry and what its check found
// to `checked`, in manifest order; false when the manifest cannot be read to its end.
// A quick check is a file status per file, nearly all of it the system's time. Where the machine
// has two cores, a worker checks the batches as they are read; reading goes on meanwhile, and
// the reader checks a batch itself whenever one already waits, so that neither side idles. At
// most a few batches are held.
template <typename Checked>
bool check_state(const InstallDir& install, ManifestReader& state, VerifyMode mode,
                 Checked checked) {
  constexpr std::size_t kRows = 2048;
  Fd dir = platform::open_directory(install.game());
  std::unique_ptr<std::uint8_t[]> buffer;
  struct Batch {
    std::vector<ManifestEntry> entries;
    std::vector<std::optional<FileProblem>> found;
    bool taken = false;
    bool done = false;
  };
  const auto check = [&](ParentDirs& dirs, Batch& batch) {
    batch.found.assign(batch.entries.size(), std::nullopt);
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
      const ManifestEntry& entry = batch.entries[i];
      if (!dir)
        batch.found[i] = problem(entry, FileState::kMissing, "");
      else if (mode == VerifyMode::kQuick)
        batch.found[i] = check_quick(dirs, entry);
      else
        batch.found[i] = check_full(dir.get(), entry, buffer);
    }
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Batch>> batches;  // read and not yet handed on, in order
  bool reading = true;
  // The first batch not yet taken by either side; nothing when there is none.
  const auto untaken = [&]() -> Batch* {
    for (auto& batch : batches)
      if (!batch->taken) return batch.get();
    return nullptr;
  };
  const auto take = [&](ParentDirs& dirs, Batch& batch, std::unique_lock<std::mutex>& lock) {
    batch.taken = true;
    lock.unlock();
    check(dirs, batch);
    lock.lock();
    batch.done = true;
    changed.notify_all();
  };
  ParentDirs mine(dir.get()), theirs(dir.get());
  std::thread worker;
  if (mode == VerifyMode::kQuick && dir && std::thread::hardware_concurrency() > 1) {
    try {
      worker = std::thread([&] {
        std::unique_lock lock(mutex);
        while (true) {
          changed.wait(lock, [&] { return untaken() || !reading; });
          Batch* batch = untaken();
          if (!batch) return;
          take(theirs, *batch, lock);
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the reader checks every batch.
    }
  }
  // Hands on the batches at the front that are checked, in order.
  const auto hand_on = [&](std::unique_lock<std::mutex>& lock) {
    while (!batches.empty() && batches.front()->done) {
      std::unique_ptr<Batch> batch = std::move(batches.front());
      batches.pop_front();
      lock.unlock();
      for (std::size_t i = 0; i < batch->entries.size(); ++i)
        checked(std::move(batch->entries[i]), std::move(batch->found[i]));
      lock.lock();
    }
  };
  const auto new_batch = [] {
    auto batch = std::make_unique<Batch>();
    batch->entries.reserve(kRows);
    return batch;
  };
  auto current = new_batch();
  const auto queue_current = [&] {
    std::unique_lock lock(mutex);
    batches.push_back(std::move(current));
    current = new_batch();
    changed.notify_all();
    // With no worker, or one that has another batch waiting besides, the reader checks one before
    // it reads on.
    while (true) {
      const auto waiting = std::count_if(batches.begin(), batches.end(),
                                         [](const auto& batch) { return !batch->taken; });
      if (waiting == 0 || (worker.joinable() && waiting < 2)) break;
      take(mine, *untaken(), lock);
    }
    hand_on(lock);
  };
  // The entry handed over is filled anew for the next row, so it may be taken.
  const bool read = state.for_each([&](ManifestEntry& entry) {
    current->entries.push_back(std::move(entry));
    if (current->entries.size() == kRows) queue_current();
  });
  if (read && !current->entries.empty()) queue_current();
  {
    std::unique_lock lock(mutex);
    reading = false;
    changed.notify_all();
    if (read) {
      while (Batch* batch = untaken()) take(mine, *batch, lock);
      changed.wait(lock, [&] {
        return std::all_of(batches.begin(), batches.end(), [](const auto& b) { return b->done; });
      });
      hand_on(lock);
    }
  }
  if (worker.joinable()) worker.join();
  return read;
}

}  // namespace

std::optional<VerifyResult> verify_manifest(const InstallDir& dir, ManifestReader& state,
                                            VerifyMode mode) {
  VerifyResult result;
  const bool read =
      check_state(dir, state, mode, [&](ManifestEntry&&, std::optional<FileProblem>&& problem) {
        ++result.files;
        if (problem) result.problems.push_back(std::move(*problem));
      });
  if (!read) return std::nullopt;
  return result;
}

ManifestCheck::ManifestCheck(InstallDir& dir) : dir_(dir) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: wait() checks on the caller's.
  }
}

ManifestCheck::~ManifestCheck() {
  if (thread_.joinable()) thread_.join();
}

void ManifestCheck::run() {
  try {
    auto state = dir_.manifest();
    if (!state) return;
    CheckedManifest files;
    files.rows.reserve(state->count());
    files.in_place.reserve(files.rows.capacity());
    const bool read = check_state(dir_, *state, VerifyMode::kQuick,
                                  [&](ManifestEntry&& entry, std::optional<FileProblem>&& problem) {
                                    files.rows.push_back(std::move(entry));
                                    files.in_place.push_back(!problem);
                                  });
    if (read) result_ = std::move(files);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

std::optional<CheckedManifest> ManifestCheck::wait() {
  if (thread_.joinable())
    thread_.join();
  else if (!waited_)
    run();
  waited_ = true;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::exchange(result_, std::nullopt);
}

}  // namespace cairnlight::install
