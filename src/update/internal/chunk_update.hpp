// The chunk path of an update by ranges: large files rebuilt in the staging folder from chunks
// this machine already has (the old file of the same name, any installed file whose chunk list
// holds them) and chunks fetched from the build's chunk store beside the archive. Without an
// index, or for any file the index or the store cannot give exactly, the entry ranges stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunks/index.hpp"
#include "front_end.hpp"
#include "install/install_dir.hpp"
#include "install/manifest.hpp"
#include "platform/http/client.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::chunked {

// Smaller files come by their entry ranges: a chunk saves nothing on them, and an update of
// small files alone never fetches the index.
inline constexpr std::uint64_t kMinChunkedFile = std::uint64_t(1) << 20;

struct Context {
  const FrontEnd& app;
  http::Session& session;         // the update's, for the index
  const http::Request& download;  // the archive's final URL, credentials only for its origin
  const zip::Directory& directory;
  std::span<const install::BuildFile> files;  // every file of the build
  std::string_view version;                   // the build's: an index for another is not used
  const install::InstallDir& install;         // its staging folder made
  // The manifest's rows as the update read them: those of files in place, and the others with a
  // chunk list.
  std::span<const install::ManifestEntry> intact;
  std::span<const install::ManifestEntry> others;
  // Set once the chunk store answered nothing for kStoreSilence: the rest of the run (its later
  // attempts too) does without it. Nothing: not kept.
  bool* store_gone = nullptr;
  // The build's index as its signed statement vouches for it (keys pinned), fetched already.
  const chunks::BuildIndex* signed_index = nullptr;
};

// How long the chunk store may answer no request before the files still to build take their
// entry ranges; the tests shorten it.
inline constexpr std::chrono::milliseconds kStoreSilence{10'000};
void set_store_silence(std::chrono::milliseconds silence);

struct Staged {
  // What is left for the entry ranges, in the order given.
  std::vector<const install::BuildFile*> by_ranges;
  // What the index says of the files built from chunks (and so checked against it), for the
  // manifest.
  std::unordered_map<std::string, install::FileHashes> hashes;
  // What it says of large files left to the entry ranges that agree with the directory: for the
  // manifest only once the written file's SHA-256 bears it out.
  std::vector<std::pair<const install::BuildFile*, install::FileHashes>> unchecked;
  // Where the "download-progress" count stands; the entry ranges count on from it.
  std::uint64_t progress = 0;
};

// Stages what it can of `to_fetch` (files not yet in the staging folder) from chunks, each
// checked (size, CRC-32 and SHA-256) before it takes its staged name. Fails only for what the
// entry ranges would fail on too (the staging folder cannot be written).
std::expected<Staged, std::string> stage_from_chunks(
    const Context& context, std::span<const install::BuildFile* const> to_fetch);

// The front end with `base` added to both counts of every "download-progress" event, so that the
// entry ranges continue the count of the chunks.
class ProgressAfter : public FrontEnd {
 public:
  ProgressAfter(const FrontEnd& app, std::uint64_t base) : app_(app), base_(base) {}
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override {
    return app_.app_local_data_dir();
  }
  void emit(std::string_view event, const Json& payload) const override;

 private:
  const FrontEnd& app_;
  std::uint64_t base_;
};

}  // namespace cairnlight::chunked
