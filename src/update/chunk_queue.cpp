#include "chunk_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace cairnlight::ranges {

bool ChunkQueue::push(std::uint64_t at, std::span<const char> bytes) {
  std::unique_lock lock(mutex_);
  // Once full, the producer waits for room for many chunks, not one: woken for each chunk taken,
  // the two threads would take turns a chunk at a time.
  if (queued_ >= kLimit) changed_.wait(lock, [&] { return cancelled_ || queued_ <= kResume; });
  if (cancelled_) return false;
  Chunk chunk;
  chunk.at = at;
  if (!spares_.empty()) {
    chunk.bytes = std::move(spares_.back());
    spares_.pop_back();
  }
  // Copied without the lock: the reader goes on meanwhile.
  lock.unlock();
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  chunk.bytes.assign(first, first + bytes.size());  // one memcpy, not a loop of conversions
  lock.lock();
  if (cancelled_) return false;
  queued_ += bytes.size();
  chunks_.push_back(std::move(chunk));
  lock.unlock();
  changed_.notify_all();
  return true;
}

void ChunkQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void ChunkQueue::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  chunks_.clear();
  queued_ = 0;
  changed_.notify_all();
}

std::optional<ChunkQueue::Chunk> ChunkQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || cancelled_ || !chunks_.empty(); });
  if (chunks_.empty()) return std::nullopt;
  Chunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  const bool room = queued_ > kResume && queued_ - chunk.bytes.size() <= kResume;
  queued_ -= chunk.bytes.size();
  lock.unlock();
  if (room) changed_.notify_all();
  return chunk;
}

void ChunkQueue::recycle(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (spares_.size() < kSpares) spares_.push_back(std::move(bytes));
}

std::expected<void, std::string> QueueStream::read(std::uint64_t at, std::span<std::uint8_t> out) {
  const auto missing = [] { return std::unexpected(platform::system_error_text(EIO)); };
  std::uint64_t position = chunk_.at + used_;
  // Back into the last bytes read: a codec peeking at the start of its data.
  if (at < position) {
    if (position - at > recent_.size()) return missing();
    std::size_t back = std::size_t(position - at);
    std::size_t count = std::min(back, out.size());
    std::memcpy(out.data(), recent_.data() + (recent_.size() - back), count);
    out = out.subspan(count);
    at += count;
  }
  while (!out.empty()) {
    if (used_ == chunk_.bytes.size()) {
      auto next = queue_.pop();
      if (!next) return missing();
      if (next->at != chunk_.at + used_) recent_.clear();
      queue_.recycle(std::move(chunk_.bytes));
      chunk_ = std::move(*next);
      used_ = 0;
    }
    position = chunk_.at + used_;
    if (at < position) return missing();  // a gap where bytes were needed
    std::size_t left = chunk_.bytes.size() - used_;
    if (at > position) {
      std::size_t skip = std::size_t(std::min<std::uint64_t>(at - position, left));
      used_ += skip;
      if (skip != 0) recent_.clear();
      continue;
    }
    std::size_t count = std::min(left, out.size());
    std::memcpy(out.data(), chunk_.bytes.data() + used_, count);
    // Keep the last kRecent bytes read for a read that goes back.
    std::span<const std::uint8_t> taken(chunk_.bytes.data() + used_, count);
    if (taken.size() >= kRecent) {
      recent_.assign(taken.end() - kRecent, taken.end());
    } else {
      recent_.insert(recent_.end(), taken.begin(), taken.end());
      if (recent_.size() > kRecent)
        recent_.erase(recent_.begin(), recent_.end() - std::ptrdiff_t(kRecent));
    }
    used_ += count;
    at += count;
    out = out.subspan(count);
  }
  return {};
}

}  // namespace cairnlight::ranges
