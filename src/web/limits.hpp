// The transport's bounds: time limits per connection, how many connections
// are served, and how many request-body bytes are held in memory at once.
// Each is a VEXO4D_... environment setting, read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace web {

struct Limits {
  std::chrono::seconds header_timeout{30};   // a request's whole head, from its first byte
  std::chrono::seconds body_timeout{30};     // longest wait for the next body byte
  std::chrono::seconds write_timeout{60};    // longest wait for the client to take reply bytes
  std::chrono::seconds idle_timeout{120};    // a keep-alive connection between requests
  std::chrono::seconds shutdown_grace{30};   // requests in progress finish within this
  std::uint64_t max_connections = 262144;    // open at once; more are closed at once
  std::uint64_t max_per_address = 0;         // open at once from one address; 0: no cap
  std::uint64_t body_memory = 256ull << 20;  // request-body bytes held by all requests
};

// Raises the soft open-file limit to the hard one, then reads the settings.
// The connection cap stays below the open-file limit, with room left for the
// database and cache links and the files being served. Empty, after a log
// line naming the setting, when one is not a whole number in range.
std::optional<Limits> read_limits();

// Refusals and closings worth an operator's eye. Each kind is logged at most
// once a minute, with the count since its last line, never per connection.
enum class Refusal {
  Connections,  // over max_connections
  PerAddress,   // over max_per_address
  BodyMemory,   // a body would pass body_memory (answered 503)
  HeaderTime,   // a request head not read in time
  BodyTime,     // a body that stopped coming
  WriteTime,    // a client that stopped taking its reply
};
void note_refusal(Refusal kind, const Limits& limits);

}  // namespace web
