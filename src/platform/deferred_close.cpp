/*
 * Descriptors pass from close() through a bounded queue to at most four worker threads. One mutex
 * guards the queue and the stop flag. The destructor sets the flag, and workers empty the queue
 * before they return and are joined.
 */
#include "platform/deferred_close.hpp"

namespace cairnlight::platform {

DeferredClose::~DeferredClose() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  arrived_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void DeferredClose::close(UniqueFd fd) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_.size() < kWaiting; });
  waiting_.push_back(std::move(fd));
  // Threads start as work arrives: an unpack that replaces nothing starts none.
  if (threads_.size() < kThreads && waiting_.size() > threads_.size())
    threads_.emplace_back([this] { run(); });
  arrived_.notify_one();
}

void DeferredClose::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    arrived_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left
    UniqueFd fd = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_one();
    // Closing may be slow, so it runs unlocked; otherwise callers and other workers would stall.
    lock.unlock();
    fd.reset();
    lock.lock();
  }
}

}  // namespace cairnlight::platform
