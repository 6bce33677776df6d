/*
 * Turns address text into bytes and back, matches it against trusted ranges, and walks forwarded
 * hops to find a request's client. Parsing, canonical output and range matching share one parser,
 * so an IPv4-mapped IPv6 address is treated as IPv4 throughout. The ranges are filled once while
 * the proxy entries are parsed, and the lookups only read them.
 */
#include "client_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "platform/ascii.hpp"

namespace cairnlight::devserver {
namespace {

struct Parsed {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Parsed> parse_address(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  // "[v6]" as some proxies write it.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Parsed p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes.data()) == 1) return p;
  if (inet_pton(AF_INET6, s.c_str(), p.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p.bytes.data(), kMapped, 12) == 0) {
    std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
    std::memset(p.bytes.data() + 4, 0, 12);
    return p;
  }
  p.v6 = true;
  return p;
}

std::string format(const Parsed& p) {
  char out[INET6_ADDRSTRLEN];
  inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.bytes.data(), out, sizeof out);
  return out;
}

}  // namespace

std::optional<std::string> canonical_address(std::string_view text) {
  auto parsed = parse_address(text);
  if (!parsed) return std::nullopt;
  return format(*parsed);
}

std::expected<TrustedProxies, std::string> TrustedProxies::parse(
    const std::vector<std::string>& entries) {
  TrustedProxies proxies;
  for (const std::string& entry : entries) {
    auto bad = [&] {
      return std::unexpected("--trusted-proxy expects an address or a CIDR range, not \"" + entry +
                             "\"");
    };
    std::string_view text = entry;
    std::optional<int> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      auto n = platform::parse_decimal<int>(text.substr(slash + 1));
      if (!n) return bad();
      prefix = *n;
      text = text.substr(0, slash);
    }
    auto parsed = parse_address(text);
    if (!parsed) return bad();
    const int bits = parsed->v6 ? 128 : 32;
    if (prefix && (*prefix < 0 || *prefix > bits)) return bad();
    // Without a prefix the full width is used, so the entry matches a single address.
    proxies.ranges_.push_back(Range{parsed->v6, parsed->bytes, prefix.value_or(bits)});
  }
  return proxies;
}

bool TrustedProxies::contains(std::string_view address) const {
  auto parsed = parse_address(address);
  if (!parsed) return false;
  for (const Range& r : ranges_) {
    if (r.v6 != parsed->v6) continue;
    const int whole = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.bytes.data(), parsed->bytes.data(), static_cast<std::size_t>(whole)) != 0) {
      continue;
    }
    // This must return before the masked compare: a /128 has whole at 16, one past the end of the
    // array.
    if (rest == 0) return true;
    const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    if ((r.bytes[whole] & mask) == (parsed->bytes[whole] & mask)) return true;
  }
  return false;
}

std::string TrustedProxies::client_address(std::string_view peer,
                                           const std::vector<std::string>& forwarded_for) const {
  // A peer that does not parse is in no range, so its text is returned unchanged.
  std::string client = canonical_address(peer).value_or(std::string(peer));
  if (!contains(client)) return client;
  std::vector<std::string_view> hops;
  for (const std::string& value : forwarded_for) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      hops.push_back(platform::trim(rest.substr(0, comma), " \t"));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto address = canonical_address(*hop);
    // Something that is no address was not written by a proxy we trust: the last hop we could
    // read stands.
    if (!address) break;
    client = *address;
    if (!contains(client)) break;
  }
  return client;
}

}  // namespace cairnlight::devserver
