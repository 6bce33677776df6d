// The address a request comes from. Behind a proxy every request comes from the proxy, so the
// proxies named with --trusted-proxy are believed about the client (their X-Forwarded-For);
// any other peer's header is ignored, as anyone can send one.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cairnlight::devserver {

// An IPv4 or IPv6 address in its one written form (an IPv4-mapped IPv6 address as IPv4);
// nothing when `text` is not an address.
std::optional<std::string> canonical_address(std::string_view text);

class TrustedProxies {
 public:
  // Each entry an address or a CIDR range ("10.0.0.0/8", "fd00::/8").
  static std::expected<TrustedProxies, std::string> parse(const std::vector<std::string>& entries);

  bool empty() const { return ranges_.empty(); }
  bool contains(std::string_view address) const;

  // The peer's address, or when the peer is trusted, the last address in the X-Forwarded-For
  // values (in the order received) that is not a trusted proxy: each trusted hop appends the
  // address it got the request from, so what lies before the first untrusted one from the right
  // was written by the client and proves nothing.
  std::string client_address(std::string_view peer,
                             const std::vector<std::string>& forwarded_for) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace cairnlight::devserver
