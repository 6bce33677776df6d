// One cap on the bytes every transfer of the process receives, together: libcurl's per-transfer
// speed limit would let four connections take four times the cap. Each body chunk is charged to a
// shared bucket; a transfer that overdraws it waits (in its receive callback, so the kernel's
// window closes and the sender slows) until the cap has paid for what it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cairnlight::http {

// A cap of "RATE" bytes per second as the player writes it: a whole or decimal number with an
// optional K, M or G (powers of 1024; a trailing "B" or "/s" is not accepted). Nothing when it is
// not a number, not positive, below 1 KiB/s (libcurl's smallest receive buffer a second) or beyond
// any link.
std::optional<std::uint64_t> parse_rate(std::string_view text);

// Sets the cap for every transfer started from now on; nothing: no cap.
void set_receive_cap(std::optional<std::uint64_t> bytes_per_second);
std::optional<std::uint64_t> receive_cap();

// Charges `bytes` just received to the cap and waits while the cap is overdrawn. Returns at once
// without a cap.
void charge_received(std::uint64_t bytes);

// The receive buffer a transfer should use under the cap (libcurl's and the socket's): small
// enough that what sits in buffers beyond the cap is a small part of a second's worth.
long capped_buffer_size(long usual);
// The socket receive buffer under the cap; 0: the system's own (and its autotuning).
int capped_socket_buffer();

}  // namespace cairnlight::http
