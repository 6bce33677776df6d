// libFuzzer target: the input is an archive. Every entry is decoded in memory, and the archive is
// unpacked into a scratch directory, which must never gain anything outside it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "install/install.hpp"
#include "platform/zip/archive.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Declared sizes may be up to the method's largest expansion of the input; beyond this an entry
// is only opened, not decoded, to keep the fuzzer's memory in bounds.
constexpr std::uint64_t kDecodeLimit = 64 << 20;

struct Scratch {
  cairnlight::testing::ScratchDir dir;
  fs::path root = dir.path();
  fs::path archive = root / "input.zip";
  fs::path dest = root / "sandbox" / "game";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;

  auto archive = cairnlight::zip::Archive::read(std::span(data, size));
  if (archive) {
    cairnlight::zip::Decoder decoder;
    for (std::size_t i = 0; i < archive->size(); ++i) {
      auto entry = archive->open(i);
      if (!entry || entry->size > kDecodeLimit) continue;
      (void)decoder.read(*entry);
    }
  }

  std::error_code ignored;
  fs::remove_all(scratch.root / "sandbox", ignored);
  fs::create_directories(scratch.dest);
  {
    std::ofstream out(scratch.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  // Only when every entry is small: the unpack writes whole files.
  bool small = true;
  if (archive) {
    for (std::size_t i = 0; i < archive->size(); ++i) {
      auto entry = archive->open(i);
      if (entry && entry->size > kDecodeLimit) small = false;
    }
  }
  if (small) (void)cairnlight::install::extract_zip(scratch.archive, scratch.dest);

  // Nothing may appear beside the destination.
  for (const auto& item : fs::directory_iterator(scratch.root / "sandbox")) {
    if (item.path().filename() != "game") std::abort();
  }
  return 0;
}
