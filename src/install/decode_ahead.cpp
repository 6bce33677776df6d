// Decoding in-memory entries on other threads than the one that writes them: ahead of it in
// archive order (an archive file), or as a download hands them over (several workers, which also
// write each entry to a temporary file for the caller to rename in its order; see writers.cpp).
#include <algorithm>

#include "platform/dir.hpp"
#include "unpack.hpp"

namespace cairnlight::install::unpack {

bool decoded_in_memory(const zip::Entry& entry) {
  return !entry.is_directory && entry.size <= kBufferedLimit && is_contained(entry.name);
}

void Decoded::decode(zip::Decoder& decoder, std::size_t entry_index, const zip::Entry& entry) {
  index = entry_index;
  size = std::size_t(entry.size);
  if (capacity < size) {
    capacity = std::max<std::size_t>(size, std::min<std::size_t>(2 * capacity, kBufferedLimit));
    buffer.reset(new std::uint8_t[capacity]);
  }
  result = decoder.decode(entry, {buffer.get(), size});
}

DecodeAhead::DecodeAhead(const zip::Archive& archive) : archive_(archive) {
  for (std::size_t i = 0; i < kSlots; ++i) free_.emplace_back();
  thread_ = std::thread([this] { run(); });
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Decoded DecodeAhead::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
  if (ready_.empty() || ready_.front().index != index) {
    Decoded lost;
    lost.index = index;
    lost.result = std::unexpected(std::string("the entry could not be decoded"));
    return lost;
  }
  Decoded decoded = std::move(ready_.front());
  ready_.pop_front();
  return decoded;
}

void DecodeAhead::give_back(Decoded decoded) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(decoded));
  }
  changed_.notify_all();
}

void DecodeAhead::run() {
  zip::Decoder decoder;
  std::size_t ordinal = 0;
  for (std::size_t index = 0; index < archive_.size(); ++index) {
    auto entry = archive_.open(index);
    if (!entry) break;  // the writing thread stops at this entry
    if (!decoded_in_memory(*entry) || !decodes(ordinal++)) continue;
    Decoded slot;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) break;
      slot = std::move(free_.front());
      free_.pop_front();
    }
    slot.decode(decoder, index, *entry);
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(slot));
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

DecodeWorkers::DecodeWorkers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

DecodeWorkers::~DecodeWorkers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // Nothing after the entry where the caller stopped may stay behind.
  for (auto& [index, written] : started_)
    if (written && written->result)
      platform::discard_child(written->target.directory, part_name(index).c_str());
}

void DecodeWorkers::submit(std::size_t index, zip::Entry entry,
                           std::unique_ptr<std::uint8_t[]> input, PartTarget target) {
  {
    std::lock_guard lock(mutex_);
    started_[index];
    jobs_.push_back({index, std::move(entry), std::move(input), std::move(target)});
  }
  queued_.notify_one();
}

bool DecodeWorkers::holds(std::size_t index) {
  std::lock_guard lock(mutex_);
  return started_.contains(index);
}

Written DecodeWorkers::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  auto it = started_.find(index);
  if (it == started_.end()) {
    Written lost;
    lost.index = index;
    lost.result = std::unexpected(std::string("the entry could not be decoded"));
    return lost;
  }
  // Found again each time: the map may have grown meanwhile.
  awaited_ = index;
  written_.wait(lock, [&] { return started_.at(index).has_value(); });
  awaited_.reset();
  it = started_.find(index);
  Written written = std::move(*it->second);
  started_.erase(it);
  return written;
}

void DecodeWorkers::run() {
  zip::Decoder decoder;
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    Decoded slot;
    if (!free_.empty()) {
      slot = std::move(free_.back());
      free_.pop_back();
    }
    lock.unlock();
    Written written = write(decoder, job, slot);
    job = {};
    lock.lock();
    if (free_.size() < kKept) free_.push_back(std::move(slot));
    // Only the entry the caller waits for wakes it, and after the lock is let go: a wake for
    // another entry, or into a held lock, costs a switch of threads for nothing.
    const bool awaited = awaited_ == written.index;
    started_[written.index] = std::move(written);
    if (awaited) {
      lock.unlock();
      written_.notify_one();
      lock.lock();
    }
  }
}

}  // namespace cairnlight::install::unpack
