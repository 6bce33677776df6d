// What the client and the parallel fetcher share over libcurl: owned handles and header lists.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <sys/socket.h>

#include "platform/http/receive_cap.hpp"

namespace cairnlight::http::curl {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Whether the text can stand in a header line: no control character would end or split it.
inline bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The lines as one list; nothing when libcurl runs out of memory.
inline HeaderList header_list(std::span<const std::string> lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return HeaderList(list);
}

// Under a receive cap, a small socket buffer: what the kernel takes in beyond the cap stays small.
inline void limit_socket_buffer(CURL* easy) {
  if (capped_socket_buffer() == 0) return;
  curl_easy_setopt(
      easy, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t socket, curlsocktype purpose) -> int {
        if (purpose == CURLSOCKTYPE_IPCXN) {
          const int size = capped_socket_buffer();
          if (size > 0) (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        return CURL_SOCKOPT_OK;
      });
}

}  // namespace cairnlight::http::curl
