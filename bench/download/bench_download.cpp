// bench_download BASE_URL ARCHIVE: one download_build_to_file as the launcher runs it, with every
// progress event written as the terminal front end writes it (one line on stderr).
#include <cstdio>
#include <mutex>

#include "api_client.hpp"

namespace {

class StderrAppHandle final : public cairnlight::AppHandle {
 public:
  void emit(std::string_view event, const cairnlight::Json& payload) const override {
    std::string line = std::string(event) + " " + payload.dump() + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_download BASE_URL ARCHIVE\n", stderr);
    return 2;
  }
  StderrAppHandle app;
  auto done = cairnlight::api_client::download_build_to_file(app, "bench", argv[2], argv[1]);
  if (!done) {
    std::printf("%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
