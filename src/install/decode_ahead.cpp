// Decoding the small entries on a second thread, ahead of the thread that writes them.
#include <algorithm>

#include "unpack.hpp"

namespace cairnlight::install::unpack {

bool decoded_in_memory(const zip::Entry& entry) {
  return !entry.is_directory && entry.size <= kBufferedLimit && is_contained(entry.name);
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

DecodeAhead::Decoded DecodeAhead::take(std::size_t index) {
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
    slot.index = index;
    slot.size = std::size_t(entry->size);
    if (slot.capacity < slot.size) {
      slot.capacity = std::max<std::size_t>(
          slot.size, std::min<std::size_t>(2 * slot.capacity, kBufferedLimit));
      slot.buffer.reset(new std::uint8_t[slot.capacity]);
    }
    slot.result = decoder.decode(*entry, {slot.buffer.get(), slot.size});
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

}  // namespace cairnlight::install::unpack
