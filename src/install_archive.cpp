// Placeholder until the ZIP reader lands.
#include "install.hpp"

namespace cairnlight::install {

std::expected<void, std::string> extract_zip(const std::filesystem::path&,
                                             const std::filesystem::path&) {
  return std::unexpected("not implemented");
}

}  // namespace cairnlight::install
