#include "platform/deferred_close.hpp"

namespace cairnlight::platform {

DeferredClose::~DeferredClose() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void DeferredClose::close(UniqueFd fd) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.size() < kWaiting; });
  waiting_.push_back(std::move(fd));
  // Threads start as work arrives: an unpack that replaces nothing starts none.
  if (threads_.size() < kThreads && waiting_.size() > threads_.size())
    threads_.emplace_back([this] { run(); });
  changed_.notify_all();
}

void DeferredClose::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left
    UniqueFd fd = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    lock.unlock();
    fd.reset();
    lock.lock();
  }
}

}  // namespace cairnlight::platform
