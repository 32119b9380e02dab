#include "helpers/password-digest.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "helpers/hpassword.hpp"

namespace helpers {
namespace {

constexpr std::string_view kArgonPrefix = "$argon2id$";

// What a failed computation answers. Out of memory is the one failure the
// fixed parameters leave; the library's text names it without any input.
store::Fault hash_fault(int code) {
  return {store::Fault::Kind::broken, std::string("password hash: ") + argon2_error_message(code)};
}

// Bytes from the system's secure random source (getrandom blocks only until
// it is seeded, and never returns part of a request this small).
bool random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// An argon2id digest of `password` with the fixed parameters and a fresh salt.
store::Result<std::string> argon2id_digest(std::string_view password) {
  std::array<unsigned char, kArgonSaltBytes> salt{};
  if (!random_bytes(salt.data(), salt.size())) {
    return store::Fault{store::Fault::Kind::broken, "password hash: no random bytes"};
  }
  std::string encoded(argon2_encodedlen(kArgonPasses, kArgonMemoryKiB, kArgonLanes, kArgonSaltBytes,
                                        kArgonHashBytes, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(),
                                       password.size(), salt.data(), salt.size(), kArgonHashBytes,
                                       encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return hash_fault(rc);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

bool IsArgon2id(std::string_view stored) { return stored.starts_with(kArgonPrefix); }

HashSlots::HashSlots(unsigned count, std::chrono::milliseconds wait)
    : free_(std::max(1u, count)), wait_(wait) {}

unsigned HashSlots::ForThisMachine() { return std::max(2u, std::thread::hardware_concurrency()); }

store::Result<HashSlots::Held> HashSlots::Take() {
  const auto due = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(m_);
  // Nobody waiting and a slot free: taken at once.
  if (line_.empty() && free_ > 0) {
    --free_;
    return Held(*this);
  }
  const std::uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  const bool mine =
      freed_.wait_until(lock, due, [&] { return free_ > 0 && line_.front() == ticket; });
  if (!mine) {
    // Out of the line; the one behind may be first now.
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    lock.unlock();
    freed_.notify_all();
    return store::Fault{store::Fault::Kind::timed_out,
                        "password check: no free hashing slot within " + wait_text(wait_)};
  }
  line_.pop_front();
  --free_;
  const bool more = free_ > 0 && !line_.empty();
  lock.unlock();
  if (more) freed_.notify_all();
  return Held(*this);
}

std::size_t HashSlots::Waiting() const {
  std::lock_guard lock(m_);
  return line_.size();
}

void HashSlots::Release() {
  {
    std::lock_guard lock(m_);
    ++free_;
  }
  // Every waiter checks whether it is first in line: a few at most.
  freed_.notify_all();
}

PasswordHasher::Made PasswordHasher::Make(DigestForm form, HashSlots& slots) {
  Made out;
  if (form == DigestForm::md5) {
    out.hasher.reset(new PasswordHasher(form, slots, {}));
    return out;
  }
  // A random password nobody knows, so the stand-in matches nothing.
  std::array<unsigned char, 32> secret{};
  if (!random_bytes(secret.data(), secret.size())) {
    out.fault = "password hash: no random bytes";
    return out;
  }
  auto made = argon2id_digest(
      std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  if (!made) {
    out.fault = made.fault().text;
    return out;
  }
  out.hasher.reset(new PasswordHasher(form, slots, std::move(*made)));
  return out;
}

store::Result<std::string> PasswordHasher::Digest(std::string_view password) const {
  if (form_ == DigestForm::md5) return HashPasswordMD5(password);
  auto slot = slots_.Take();
  if (!slot) return slot.fault();
  return argon2id_digest(password);
}

store::Result<bool> PasswordHasher::Matches(std::string_view password,
                                            std::string_view stored) const {
  // Digests are lower-case hex: a stored upper-case digest never matches.
  if (!IsArgon2id(stored)) return SameText(HashPasswordMD5(password), stored);
  auto slot = slots_.Take();
  if (!slot) return slot.fault();
  const std::string encoded(stored);  // the library reads up to its NUL
  const int rc = argon2id_verify(encoded.c_str(), password.data(), password.size());
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return hash_fault(rc);
  return false;  // a mismatch, or a digest that cannot be read
}

store::Result<bool> PasswordHasher::MatchesNothing(std::string_view password) const {
  if (form_ == DigestForm::md5) {
    (void)HashPasswordMD5(password);
    return false;
  }
  const auto checked = Matches(password, stand_in_);
  if (!checked) return checked.fault();
  return false;
}

bool PasswordHasher::Outdated(std::string_view stored) const {
  return form_ == DigestForm::argon2id && !IsArgon2id(stored);
}

}  // namespace helpers
