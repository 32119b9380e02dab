// Stored password digests: argon2id in its PHC string form
// ($argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>), or the MD5 hex that older
// accounts hold and open mode still writes. Each argon2 computation takes
// 19 MiB and tens of milliseconds, so they run on a bounded number of slots:
// many parallel sign-ins wait for a slot instead of taking the memory of as
// many hashes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "store/outcome.hpp"

namespace helpers {

// OWASP's least parameters for argon2id: 19 MiB, 2 passes, 1 lane; a 16-byte
// salt and a 32-byte hash.
inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kArgonSaltBytes = 16;
inline constexpr std::size_t kArgonHashBytes = 32;

// The form new digests take.
enum class DigestForm { md5, argon2id };

// Whether a stored digest is of the argon2id form.
bool IsArgon2id(std::string_view stored);

// Places for password hashing. Thread-safe. A hash that finds none free
// waits in line: slots given back go to the waiters in the order they came,
// and one that comes later never takes a slot before them.
class HashSlots {
 public:
  // `count` slots (at least 1); a hash waits at most `wait` for one.
  HashSlots(unsigned count, std::chrono::milliseconds wait);
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // The slots of a server process: one per core, at least 2.
  static unsigned ForThisMachine();

  // A slot taken; freed when dropped.
  class Held {
   public:
    explicit Held(HashSlots& slots) : slots_(&slots) {}
    Held(Held&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (slots_ != nullptr) slots_->Release();
    }

   private:
    HashSlots* slots_;
  };
  // A free slot, or a timed_out fault once the wait is over.
  store::Result<Held> Take();

  // How many hashes wait for a slot now.
  std::size_t Waiting() const;

 private:
  void Release();

  mutable std::mutex m_;
  std::condition_variable freed_;
  unsigned free_;
  std::deque<std::uint64_t> line_;  // the waiters' tickets, first come first
  std::uint64_t next_ticket_ = 0;
  std::chrono::milliseconds wait_;
};

// Makes and checks the stored digests. Thread-safe.
class PasswordHasher {
 public:
  // What Make gives: the hasher, or why there is none (the system gave no
  // random bytes, or no memory for a hash).
  struct Made;
  // `slots` must outlive it. For argon2id it makes, now, the stand-in digest
  // that a password is checked against when there is no account.
  static Made Make(DigestForm form, HashSlots& slots);

  DigestForm form() const { return form_; }

  // The digest to store for `password`, in this hasher's form (argon2id with
  // a fresh salt from the system's random source).
  store::Result<std::string> Digest(std::string_view password) const;
  // Whether `password` matches `stored`, whichever form it holds: argon2id
  // when it starts "$argon2id$" (compared in constant time by the library),
  // else MD5 as lower-case hex. A digest that cannot be read matches nothing.
  store::Result<bool> Matches(std::string_view password, std::string_view stored) const;
  // The time of a check when there is no digest to check (no such active
  // account): against the stand-in, so that the time tells nothing. Never a
  // match.
  store::Result<bool> MatchesNothing(std::string_view password) const;
  // Whether a right password should replace `stored` with a digest of this
  // form (an MD5 digest under argon2id).
  bool Outdated(std::string_view stored) const;

 private:
  PasswordHasher(DigestForm form, HashSlots& slots, std::string stand_in)
      : form_(form), slots_(slots), stand_in_(std::move(stand_in)) {}

  DigestForm form_;
  HashSlots& slots_;
  std::string stand_in_;  // argon2id only
};

struct PasswordHasher::Made {
  std::unique_ptr<const PasswordHasher> hasher;
  std::string fault;
};

}  // namespace helpers
