// A small fixed pool of worker threads for the asynchronous commands. Network and file work
// blocks its worker; the front end's own thread (the GTK main loop) never runs it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cairnlight::platform {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads = 4);
  // Finishes every task already submitted, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace cairnlight::platform
