/*
 * Issues and checks HS256 tokens and reads texts out of their claims. Signing writes the claims as
 * JSON, joins them to a fixed header and adds an HMAC over both; verify splits, decodes and parses
 * a token, compares the HMAC and then tests the times. CheckedTokens keeps tokens that passed, so
 * a repeated one skips that work and has just its times tested again. JSON is read through
 * read_object, whose callbacks hand unwanted values to walk, because the on-demand parser checks
 * values as they are read.
 */
#include "helpers/jwt_generator.hpp"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/dotenv.hpp"
#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "helpers/custom.hpp"
#include "web/context.hpp"

namespace helpers {
namespace {

namespace od = simdjson::ondemand;

// base64url of {"alg":"HS256","typ":"JWT"}
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Every name a JWT library knows as a signing method; "none" is not one here.
constexpr std::array<std::string_view, 13> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA"};

// Clamps instead of wrapping. A sum can pass the upper limit only when b is positive and the lower
// one only when b is negative, so the sign of b picks the limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// On overflow, factors of different sign clamp to the minimum and factors of the same sign to the
// maximum. Neither factor is zero there, since a product with zero cannot overflow.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
}

// --- JSON reading -------------------------------------------------------

// Deepest nesting read; the parser's own limit must never be reached, as
// hostile tokens may nest as deep as their length allows.
constexpr int kMaxDepth = 256;

// Reads a whole value, so that every part of the document is checked.
simdjson::error_code walk(od::value v, int depth = 1) {
  // Tested before the value is touched, so deep nesting ends in an error and not in an exhausted
  // stack. Callers leave depth at 1 for the value of a top-level member.
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto item : obj) {
        od::field field;
        if (auto e = std::move(item).get(field)) return e;
        std::string_view key;
        // The key is decoded although nothing uses it, so that a bad escape in a key fails the
        // document too.
        if (auto e = field.unescaped_key().get(key)) return e;
        if (auto e = walk(field.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto item : arr) {
        od::value element;
        if (auto e = std::move(item).get(element)) return e;
        if (auto e = walk(element, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      double d;
      return v.get_double().get(d);
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      // The type is judged from the value's first character, so a misspelt word such as "nul" can
      // get this far and must still be refused.
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// `value` counts only while `text` is true: when a key is repeated with a value of another type,
// `text` is cleared but the earlier value stays.
struct TextClaim {
  bool present = false;
  bool text = false;
  std::string value;
};

// Calls `on_field(key, value)` for each member of the JSON object in `json`;
// on_field returns an error_code. Fails when `json` is not exactly one object.
template <typename OnField>
std::optional<std::string> read_object(std::string_view json, std::string_view what,
                                       OnField on_field) {
  // One parser per thread, reused to save its buffers. It serves one open document at a time, so
  // on_field must not call read_object itself.
  thread_local od::parser parser;
  // The parser may read a little past the end of its input, so the text is copied into a buffer
  // with spare bytes.
  const simdjson::padded_string padded(json);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return std::string(simdjson::error_message(e));
  od::json_type type;
  if (auto e = doc.type().get(type)) return std::string(simdjson::error_message(e));
  if (type != od::json_type::object) return std::string(what) + " must be a JSON object";
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return std::string(simdjson::error_message(e));
  for (auto item : obj) {
    od::field field;
    if (auto e = std::move(item).get(field)) return std::string(simdjson::error_message(e));
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::string(simdjson::error_message(e));
    // The key, and any text decoded from the value, lie in the parser's buffers and last until its
    // next document: on_field must copy what it keeps.
    if (auto e = on_field(key, field.value())) return std::string(simdjson::error_message(e));
  }
  // A location can still be given only when text is left after the object, so success here means
  // failure: "{} x" is refused, while "{}" ends cleanly.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return std::string(simdjson::error_message(simdjson::TRAILING_CONTENT));
  }
  return std::nullopt;
}

// The flags are set afresh at each call, so the last of several equal keys decides. A value that
// is not a string is no error here: it is walked for validity and leaves `text` false for the
// caller to judge.
simdjson::error_code read_text(od::value v, TextClaim& out) {
  out.present = true;
  out.text = false;
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type != od::json_type::string) return walk(v);
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.text = true;
  out.value.assign(s);
  return simdjson::SUCCESS;
}

// Works like read_text, for numbers. A claim of another type stays present with `number` false,
// which TimeClaims::fault counts as a failure and not as an absent claim.
simdjson::error_code read_numeric(od::value v, TimeClaim& out) {
  out.present = true;
  out.number = false;
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type != od::json_type::number) return walk(v);
  if (auto e = v.get_double().get(out.value)) return e;
  out.number = true;
  return simdjson::SUCCESS;
}

TokenCheck refuse(std::string text) {
  TokenCheck out;
  out.error = std::move(text);
  return out;
}

}  // namespace

// Gives null when the times are in order. An absent claim passes, but a present one that is not a
// number fails. `exp` must lie after `now`, while `iat` and `nbf` may equal it: at 1000, an `exp`
// of 1000 has expired and an `nbf` of 1000 is valid.
const char* TimeClaims::fault(std::int64_t now) const {
  // The last failing check gives the text.
  const double current = static_cast<double>(now);
  const char* text = nullptr;
  if (exp.present && !(exp.number && current < exp.value)) text = "Token is expired";
  if (iat.present && !(iat.number && iat.value <= current)) text = "Token used before issued";
  if (nbf.present && !(nbf.number && nbf.value <= current)) text = "Token is not valid yet";
  return text;
}

// An empty return means startup may go on; any other text is the reason to stop. A missing key
// stops it in both modes, whereas a count below 1 stops it or just adds a warning, as `odd`
// decides.
std::string ReadTokenSettings(TokenSettings& out, base::OddValues odd, base::Warnings& warnings) {
  out.key = base::env("JWT_SECRET_KEY");
  if (out.key.empty()) {
    return "JWT_SECRET_KEY is empty or unset: refusing to start without a signing key";
  }
  constexpr std::string_view kName = "JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT";
  const std::string text = base::env(kName.data());
  out.expire_minutes = WholeNumberOrZero(text);
  if (out.expire_minutes >= 1) return {};
  // A text that is no number reads as 0 too: the line tells them apart.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // "0" and "-00" are written zeros, and "-5" is whole because its value is not 0. "abc" or a
  // number beyond 64 bits is neither, so the warning adds that it counts as 0.
  const bool zero = !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
  const bool whole = out.expire_minutes != 0 || zero;
  const std::string said =
      std::string(kName) + ": \"" + text + "\" is not a whole number of " + "minutes of at least 1";
  if (odd == base::OddValues::refuse) return said;
  warnings.push_back(said + (whole ? "" : ", so it counts as 0") +
                     ": every token is expired when issued (sign-in answers, then every "
                     "request 401); VEXO4D_ACCESS=enforce refuses it");
  return {};
}

std::string GenerateNewAccessToken(const TokenSettings& settings, std::string_view name,
                                   std::string_view fingerprint) {
  const std::string& key = settings.key;
  if (key.empty()) base::abort_request("JWT_SECRET_KEY is empty: refusing to sign a token");
  const std::int64_t minutes = settings.expire_minutes;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A setting of 30 adds 1800 seconds. Both steps clamp, so a huge count gives the latest possible
  // time and does not wrap round into the past.
  const std::int64_t exp = saturating_add(now, saturating_mul(minutes, 60));

  std::string claims;
  claims.reserve(name.size() + 40);
  claims.append("{\"exp\":");
  base::json::append_integer(claims, exp);
  // Without a fingerprint the claim is left out altogether, not written as an empty text.
  if (!fingerprint.empty()) {
    claims.append(",\"fp\":");
    base::json::append_string(claims, fingerprint);
  }
  claims.append(",\"name\":");
  base::json::append_string(claims, name);
  claims.push_back('}');

  std::string token;
  // Base64 turns 3 bytes into 4 characters; the extra 50 cover rounding, the two dots and the 43
  // characters of the signature.
  token.reserve(kHeaderSegment.size() + claims.size() * 4 / 3 + 50);
  token.append(kHeaderSegment);
  token.push_back('.');
  token.append(Base64UrlEncode(claims));
  std::array<unsigned char, 32> mac;
  // The signature covers the encoded header, the first dot and the encoded claims, so it is
  // computed before the second dot is added.
  if (!HmacSha256(key, token, mac)) base::abort_request("HMAC-SHA256 signing failed");
  token.push_back('.');
  token.append(
      Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
  return token;
}

namespace {

// The whole check; when it passes and `kept` is set, the token's time claims
// go there.
TokenCheck verify(std::string_view token, std::string_view key, std::int64_t now,
                  TimeClaims* kept) {
  // 1. Three segments.
  const std::size_t dot1 = token.find('.');
  // Without a first dot, dot2 is npos as well, so the next test catches both no dot and a single
  // dot, and its second half catches a third.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return refuse("token contains an invalid number of segments");
  }
  const std::string_view header_seg = token.substr(0, dot1);
  const std::string_view claims_seg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_seg = token.substr(dot2 + 1);

  // 2. Header: base64url, then a JSON object naming its method.
  std::string error;
  const auto header = Base64UrlDecode(header_seg, &error);
  if (!header) {
    // The space of a "Bearer " prefix is not a base64url character, so a token sent with its
    // scheme fails to decode and gets a more telling text here.
    if (token.size() >= 7 && base::iequals(token.substr(0, 7), "bearer ")) {
      return refuse("tokenstring should not contain 'bearer '");
    }
    return refuse(error);
  }
  TextClaim alg;
  if (auto e = read_object(*header, "token header", [&](std::string_view k, od::value v) {
        return k == "alg" ? read_text(v, alg) : walk(v);
      })) {
    return refuse(*e);
  }

  // Claims: base64url, then a JSON object.
  auto claims = Base64UrlDecode(claims_seg, &error);
  if (!claims) return refuse(error);
  TimeClaim exp, iat, nbf;
  if (auto e = read_object(*claims, "token claims", [&](std::string_view k, od::value v) {
        if (k == "exp") return read_numeric(v, exp);
        if (k == "iat") return read_numeric(v, iat);
        if (k == "nbf") return read_numeric(v, nbf);
        return walk(v);
      })) {
    return refuse(*e);
  }

  if (!alg.present || !alg.text) return refuse("signing method (alg) is unspecified.");
  // Decides just which text is given: "none" stops here as unavailable, while "RS256" passes and
  // is refused by the next test.
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), alg.value) == kKnownMethods.end()) {
    return refuse("signing method (alg) is unavailable.");
  }
  // 3. Only HS256 is accepted.
  if (alg.value != "HS256") return refuse("Unexpected jwt signing method=" + alg.value);

  // 4. Time claims, checked against `now` (after the signature, whose
  // failure outranks theirs).
  const TimeClaims times{exp, iat, nbf};

  // 5. Signature, compared in constant time; its failure outranks the claims'.
  const auto signature = Base64UrlDecode(signature_seg, &error);
  if (!signature) return refuse(error);
  std::array<unsigned char, 32> mac;
  // Computed over the characters as received, up to the second dot. Encoding the parsed parts
  // again could give other bytes than those that were signed.
  if (!HmacSha256(key, token.substr(0, dot2), mac))
    return refuse("signature could not be computed");
  // An empty key is refused even if the bytes would match. The size is tested before the
  // comparison, which reads 32 bytes from both sides.
  if (key.empty() || signature->size() != mac.size() ||
      CRYPTO_memcmp(signature->data(), mac.data(), mac.size()) != 0) {
    return refuse("signature is invalid");
  }
  if (const char* late = times.fault(now)) return refuse(late);
  // Reached only by a token that passed, so a refusal leaves the caller's times untouched.
  if (kept != nullptr) *kept = times;

  TokenCheck out;
  out.valid = true;
  out.claims = std::move(*claims);
  return out;
}

}  // namespace

TokenCheck VerifyAccessToken(std::string_view token, std::string_view key, std::int64_t now) {
  return verify(token, key, now, nullptr);
}

// Looks the token up among those that passed and falls back to verify. Refused tokens are not kept
// and are checked in full each time. It changes key_ and slots_ without taking a lock, so calls on
// one object must not overlap.
TokenCheck CheckedTokens::Check(std::string_view token, std::string_view key, std::int64_t now) {
  // Compared in constant time, so that a guess's timing tells nothing of a
  // kept token's bytes.
  const auto same = [](const std::string& kept, std::string_view given) {
    return kept.size() == given.size() &&
           CRYPTO_memcmp(kept.data(), given.data(), given.size()) == 0;
  };
  // The tokens kept passed under one key: another key finds none of them.
  if (!same(key_, key)) {
    // Clearing the token text is enough to free a slot, because the lookup below skips slots whose
    // token is empty.
    for (Slot& s : slots_) s.token.clear();
    key_.assign(key);
  }
  // A slot chosen by the token's hash.
  Slot& slot = slots_[std::hash<std::string_view>{}(token) % slots_.size()];
  // Without the first test, an empty token would match an unused slot and pass unchecked.
  if (!slot.token.empty() && same(slot.token, token)) {
    // The signature of the same token under the same key cannot change, but the clock moves on, so
    // the times are tested at each hit.
    if (const char* late = slot.times.fault(now)) return refuse(late);
    TokenCheck out;
    out.valid = true;
    out.claims = slot.claims;
    return out;
  }
  TimeClaims times;
  TokenCheck out = verify(token, key, now, &times);
  if (out.valid) {
    // Replaces any other token that hashed to this slot; that one is simply verified in full when
    // it comes again.
    slot.token.assign(token);
    slot.times = times;
    slot.claims = out.claims;
  }
  return out;
}

// Takes decoded claims, not a token, and finds both texts in one pass. If the JSON turns out to be
// broken, both results are empty, even when one had already been read. Should the two names be
// equal, only the first result is filled.
std::pair<std::optional<std::string>, std::optional<std::string>> ClaimTexts(
    std::string_view claims, std::string_view first, std::string_view second) {
  TextClaim a, b;
  if (read_object(claims, "token claims", [&](std::string_view k, od::value v) {
        if (k == first) return read_text(v, a);
        if (k == second) return read_text(v, b);
        return walk(v);
      })) {
    return {};
  }
  const auto value = [](TextClaim& t) -> std::optional<std::string> {
    if (!t.present || !t.text) return std::nullopt;
    return std::move(t.value);
  };
  return {value(a), value(b)};
}

// Gives nothing for broken JSON, a missing key or a value that is not a string; a claim holding ""
// gives an empty text, so the two cases stay distinct.
std::optional<std::string> ClaimText(std::string_view claims, std::string_view key) {
  TextClaim found;
  if (read_object(claims, "token claims", [&](std::string_view k, od::value v) {
        return k == key ? read_text(v, found) : walk(v);
      })) {
    return std::nullopt;
  }
  if (!found.present || !found.text) return std::nullopt;
  return std::move(found.value);
}

}  // namespace helpers
