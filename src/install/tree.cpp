// The directories below the destination that contained entry names name.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "build_format/names.hpp"
#include "platform/dir.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"
#include "unpack.hpp"

namespace cairnlight::install::unpack {

namespace {

using platform::last_system_error_text;
using platform::system_error_text;

// Open directory descriptors kept for reuse; the cache is emptied when it grows past this.
constexpr std::size_t kDirectoryCacheLimit = 256;

// `last`: the directory the whole path names, where something else in the way reads as
// "File exists", as creating that directory says; further up it is "Not a directory".
std::expected<Descriptor, std::string> open_or_create(int parent, std::string_view name,
                                                      bool last) {
  std::string component(name);
  Descriptor fd = platform::open_child_directory(parent, component.c_str());
  if (!fd && errno == ENOENT) {
    if (platform::create_child_directory(parent, component.c_str()) != 0 && errno != EEXIST) {
      return std::unexpected(last_system_error_text());
    }
    fd = platform::open_child_directory(parent, component.c_str());
  }
  if (!fd) {
    int error = errno;
    std::optional<struct stat> status;
    if (error == ENOTDIR && (status = platform::stat_child(parent, component.c_str()))) {
      // A link where a directory should be reads as "not a directory"; say what it is.
      if (S_ISLNK(status->st_mode)) {
        error = ELOOP;
      } else if (last) {
        error = EEXIST;
      }
    }
    return std::unexpected(system_error_text(error));
  }
  return fd;
}

}  // namespace

// Every directory the path passes through is created, also those that a later ".." leaves
// again, as a path resolution that creates missing parents would; resolving ".." by name
// matches the kernel since no component on the way is a link.
std::expected<int, std::string> DirectoryTree::open_path(std::string_view path) {
  std::vector<std::string_view> components;
  std::expected<int, std::string> opened;
  build_format::for_each_component(path, [&](std::string_view component) {
    if (!opened || component.empty() || component == ".") return;
    if (component == "..") {
      if (components.empty()) return;
      opened = open(components, false);
      components.pop_back();
    } else {
      components.push_back(component);
    }
  });
  if (!opened) return opened;
  return open(components, true);
}

// The descriptor of the directory made of `components`, creating what is missing.
std::expected<int, std::string> DirectoryTree::open(const std::vector<std::string_view>& components,
                                                    bool last) {
  if (root_.get() < 0) {
    if (auto ok = open_root(); !ok) return std::unexpected(ok.error());
  }
  if (components.empty()) return root_.get();

  // Keys are the resolved path with a "/" after each component; ends[i] is the length of the
  // key of the first i + 1 components.
  std::string key;
  std::vector<std::size_t> ends;
  ends.reserve(components.size());
  for (auto component : components) {
    key += component;
    key += '/';
    ends.push_back(key.size());
  }
  if (auto found = cache_.find(key); found != cache_.end()) return found->second.get();

  if (cache_.size() + components.size() > kDirectoryCacheLimit) cache_.clear();
  // Start from the deepest directory already open.
  int parent = root_.get();
  std::size_t depth = 0;
  for (std::size_t d = components.size() - 1; d > 0; --d) {
    if (auto found = cache_.find(key.substr(0, ends[d - 1])); found != cache_.end()) {
      parent = found->second.get();
      depth = d;
      break;
    }
  }
  for (; depth < components.size(); ++depth) {
    auto child = open_or_create(parent, components[depth], last && depth + 1 == components.size());
    if (!child) return std::unexpected(child.error());
    parent = child->get();
    cache_.insert_or_assign(key.substr(0, ends[depth]), std::move(*child));
  }
  return parent;
}

std::expected<void, std::string> DirectoryTree::open_root() {
  Descriptor fd = platform::open_directory(root_path_);
  if (!fd && errno == ENOENT) {
    if (auto ok = platform::create_directories(root_path_); !ok) return ok;
    fd = platform::open_directory(root_path_);
  }
  if (!fd) return std::unexpected(last_system_error_text());
  root_ = std::move(fd);
  return {};
}

}  // namespace cairnlight::install::unpack
