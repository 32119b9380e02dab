// The transport's bounds: time limits per connection, how many connections
// are served, and how many request-body bytes are held in memory at once.
// Each is a VEXO4D_... environment setting, read once at start. Also the
// accounting against them: connections admitted and body bytes held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Raises the soft open-file limit to the hard one, then reads the settings
// into `limits`. The connection cap stays below the open-file limit, with
// room left for the database and cache links and the files being served.
// Empty, or the line naming the setting that is not a whole number in range.
std::string read_limits(Limits& limits);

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
inline constexpr std::size_t kRefusalKinds = 6;

// What the connections of one server share against the limits.
struct Admissions {
  struct Tally {
    std::atomic<std::uint64_t> count{0};      // refusals since the last line
    std::atomic<std::uint64_t> total{0};      // refusals since start
    std::atomic<std::int64_t> last_line{-1};  // steady-clock ticks; -1: none yet
  };

  explicit Admissions(const Limits& l) : limits(l) {}
  const Limits& limits;
  std::atomic<std::uint64_t> open{0};        // connections admitted
  std::atomic<std::uint64_t> body_bytes{0};  // request-body bytes held
  std::mutex per_address_mu{};
  std::unordered_map<std::uint32_t, std::uint64_t> per_address{};
  std::array<Tally, kRefusalKinds> tallies{};  // one per Refusal
};

// The name of a kind in the metrics: "connections", "per_address",
// "body_memory", "header_time", "body_time", "write_time".
std::string_view refusal_name(Refusal kind);

// Counts a refusal; its line, with the count, at most once a minute per kind.
void note_refusal(Admissions& a, Refusal kind);

// A connection's place among those served, given back when it ends.
struct Admission {
  Admissions* a = nullptr;
  std::optional<std::uint32_t> address;  // counted per address

  Admission(Admissions* all, std::optional<std::uint32_t> counted) : a(all), address(counted) {}
  Admission(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  Admission& operator=(Admission&&) = delete;
  ~Admission();
};

// Admits a new connection from the IPv4 address `v4` (empty for another
// kind of peer, which is not counted per address), or refuses it and notes why.
std::optional<Admission> admit(Admissions& a, std::optional<std::uint32_t> v4);

// Request-body bytes one request holds against the shared cap, given back
// when it ends.
struct HeldBytes {
  explicit HeldBytes(Admissions& all) : a(all) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { a.body_bytes -= held; }
  // False, holding no more, when `want` in all would pass the cap.
  bool grow_to(std::uint64_t want);
  // Gives back what is held over `have`.
  void shrink_to(std::uint64_t have);

  Admissions& a;
  std::uint64_t held = 0;
};

}  // namespace web
