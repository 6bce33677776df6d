// The hand-off of archive bytes from the network thread to the unpacking thread of a range
// update, and the ZIP reader's view of them as one stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/zip/archive.hpp"

namespace cairnlight::ranges {

// Chunks of the archive on their way from the network thread to the unpacking thread. The
// producer blocks while more than a few MiB wait.
class ChunkQueue {
 public:
  static constexpr std::size_t kLimit = std::size_t(4) << 20;
  // A producer that found the queue full goes on once no more than this waits.
  static constexpr std::size_t kResume = kLimit - (std::size_t(1) << 20);

  // False once the reader has gone.
  bool push(std::uint64_t at, std::span<const char> bytes);
  // The producer is done (whatever the outcome).
  void close();
  // The reader is done: the producer stops at its next push.
  void cancel();

  struct Chunk {
    std::uint64_t at = 0;
    std::vector<std::uint8_t> bytes;
  };
  // The next chunk, or nothing once the producer closed the queue and all was taken.
  std::optional<Chunk> pop();
  // Hands a taken chunk's buffer back for a later push: the bytes are copied into memory that is
  // already mapped, instead of fresh pages faulted in for every chunk.
  void recycle(std::vector<std::uint8_t> bytes);

 private:
  static constexpr std::size_t kSpares = 32;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  std::vector<std::vector<std::uint8_t>> spares_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
};

// The queue's chunks as the ZIP reader's stream of archive bytes.
class QueueStream final : public zip::ByteStream {
 public:
  explicit QueueStream(ChunkQueue& queue) : queue_(queue) {}
  std::expected<void, std::string> read(std::uint64_t at, std::span<std::uint8_t> out) override;

 private:
  static constexpr std::size_t kRecent = 64;  // bytes that can be read again

  ChunkQueue& queue_;
  ChunkQueue::Chunk chunk_;
  std::size_t used_ = 0;  // of chunk_
  std::vector<std::uint8_t> recent_;
};

}  // namespace cairnlight::ranges
