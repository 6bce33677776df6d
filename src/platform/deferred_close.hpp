// Closing descriptors on background threads. A file renamed over another leaves the other's
// inode to be freed when its last descriptor closes; freeing its blocks can wait for the disk
// (ext4 with online discard waits for each discard), which would otherwise stall the thread that
// replaces thousands of files one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd.hpp"

namespace cairnlight::platform {

class DeferredClose {
 public:
  DeferredClose() = default;
  // Waits until every descriptor handed over is closed.
  ~DeferredClose();
  DeferredClose(const DeferredClose&) = delete;
  DeferredClose& operator=(const DeferredClose&) = delete;

  // Closes `fd` soon, on another thread; blocks while many wait, so descriptors stay few.
  void close(UniqueFd fd);

 private:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kWaiting = 128;

  void run();

  std::mutex mutex_;
  // One waiting thread is woken for each descriptor that comes and for each room that frees:
  // waking them all for each of thousands of files costs more than closing them.
  std::condition_variable arrived_;  // a descriptor waits, or stop_
  std::condition_variable room_;     // fewer than kWaiting wait
  std::deque<UniqueFd> waiting_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace cairnlight::platform
