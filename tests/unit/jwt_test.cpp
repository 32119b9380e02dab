// Access tokens: issue, and the guard's answer to every kind of token.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "base/json.hpp"
#include "helpers/custom.hpp"
#include "helpers/jwt_generator.hpp"
#include "middleware/middleware.hpp"
#include "web/context.hpp"

namespace {

// Used both to sign here and to check in the code under test, so a refusal of a default token is
// never due to the key.
constexpr const char* kKey = "unit-test-signing-key";

// Independent of the code under test: OpenSSL's base64, made url-safe.
std::string b64url(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it; the padding goes next, and five
  // bytes end as seven characters.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

// Computes the MAC with OpenSSL directly and returns it as a token's third segment. The digest
// sets the length: 32 bytes for SHA-256, 64 for SHA-512.
std::string sign(const EVP_MD* md, std::string_view key, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Joins header, claims and signature with dots. The signature covers the encoded text, not the raw
// bytes. Neither part is checked, so broken JSON can carry a correct signature, and the digest is
// chosen apart from the alg that the header names: the RS256 row is in fact signed with
// HMAC-SHA256.
std::string token(std::string_view header, std::string_view claims, std::string_view key = kKey,
                  const EVP_MD* md = EVP_sha256()) {
  const std::string input = b64url(header) + "." + b64url(claims);
  return input + "." + sign(md, key, input);
}

// The issuing test expects exactly these bytes as the first segment, so key order and spacing
// matter.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claims text with a numeric exp in whole seconds since the epoch, plus a name.
std::string claims_exp(std::int64_t exp) {
  return R"({"exp":)" + std::to_string(exp) + R"(,"name":"x|1"})";
}

struct Answer {
  bool passed;
  int status;
  std::string body;
};

// Thirty minutes are the 1800 seconds that the issuing test adds to the clock.
const helpers::TokenSettings kSettings{.key = kKey, .expire_minutes = 30};

// Runs a new guard on a new context, so no case sees what another left. A null pointer means no
// Authorization header at all, which differs from a header with empty text.
Answer guard(const std::string* authorization) {
  const auto g = middleware::JWTProtected(kSettings);
  web::Context c;
  if (authorization) c.headers.emplace_back("Authorization", *authorization);
  const bool passed = g(c);
  return {passed, c.status, c.reply_body};
}

// The body says status 400 even where the HTTP status is 401; the table below checks the two
// separately.
std::string refusal(std::string_view message) {
  return R"({"message":)" + base::json::quote(message) + R"(,"status":400})";
}

TEST(Guard, TableOfTokens) {
  const std::int64_t t = now();
  // Later rows cut this one apart. Its signature is 43 characters; three fewer leave 40, which
  // still decode, but to 30 bytes instead of 32, so the answer is a bad signature and not a
  // decoding error.
  const std::string good = token(kHS256, claims_exp(t + 3600));
  const std::string expired = token(kHS256, claims_exp(t - 10));
  // Legal base64url, as 200000 is a multiple of four; it decodes to 150000 zero bytes, which are
  // not JSON.
  const std::string huge(200000, 'A');
  // The brackets balance, exp lies ahead and the signature is right, so only the depth of 5000 can
  // be the reason for refusal.
  std::string deep = R"({"exp":)" + std::to_string(t + 3600) + R"(,"x":)";
  deep += std::string(5000, '[') + std::string(5000, ']') + "}";

  // Decoder errors carry the reader's own wording; "" marks them below.
  struct Case {
    const char* what;
    std::string header;  // the Authorization header
    // Decides which checks apply: the missing-token text means status 400, other text means 401
    // with exactly that message, and "" means 401 with some message that is not empty.
    std::string message;
  };
  const std::string missing = "Missing or malformed JWT";
  // Several rows fix which check speaks when more than one could fail. A bad signature wins over
  // an expired time, and nbf wins over exp. An HS512 token is refused although its MAC is correct
  // under the right key. Byte positions in decoding errors count from the start of the segment:
  // '+' in "e+J" is at 1, '$' in "ab$" at 2.
  const std::vector<Case> cases = {
      {"scheme alone", "Bearer", missing},
      {"scheme and a space", "Bearer ", missing},
      {"another scheme", "Basic " + good, missing},
      {"one segment", "Bearer abc", "token contains an invalid number of segments"},
      {"two segments", "Bearer abc.def", "token contains an invalid number of segments"},
      {"four segments", "Bearer " + good + ".x", "token contains an invalid number of segments"},
      {"bearer inside", "Bearer bearer " + good, "tokenstring should not contain 'bearer '"},
      {"BEARER inside", "Bearer BeArEr " + good, "tokenstring should not contain 'bearer '"},
      {"header not base64url", "Bearer e+J.e30.sig", "illegal base64 data at input byte 1"},
      {"padded header", "Bearer " + b64url(kHS256) + "=.e30.x", ""},
      {"header not JSON", "Bearer " + token("alg HS256", "{}"), ""},
      {"header with trailing text", "Bearer " + token(std::string(kHS256) + " x", "{}"), ""},
      {"header an array", "Bearer " + token("[1,2]", "{}"), ""},
      {"claims not base64url", "Bearer " + b64url(kHS256) + ".e*30.x", ""},
      {"claims not JSON", "Bearer " + token(kHS256, "{\"exp\":"), ""},
      {"claims a string", "Bearer " + token(kHS256, "\"exp\""), ""},
      {"claims nested too deep", "Bearer " + token(kHS256, deep), ""},
      {"huge header", "Bearer " + huge + ".e30.x", ""},
      {"no alg", "Bearer " + token(R"({"typ":"JWT"})", "{}"),
       "signing method (alg) is unspecified."},
      {"alg a number", "Bearer " + token(R"({"alg":256})", "{}"),
       "signing method (alg) is unspecified."},
      {"alg none", "Bearer " + token(R"({"alg":"none"})", "{}"),
       "signing method (alg) is unavailable."},
      {"alg unknown", "Bearer " + token(R"({"alg":"HS257"})", "{}"),
       "signing method (alg) is unavailable."},
      {"HS512 under the right key",
       "Bearer " + token(R"({"alg":"HS512","typ":"JWT"})", claims_exp(t + 60), kKey, EVP_sha512()),
       "Unexpected jwt signing method=HS512"},
      {"RS256", "Bearer " + token(R"({"alg":"RS256"})", "{}"),
       "Unexpected jwt signing method=RS256"},
      {"expired", "Bearer " + expired, "Token is expired"},
      {"expires this second", "Bearer " + token(kHS256, claims_exp(t - 1)), "Token is expired"},
      {"exp as text", "Bearer " + token(kHS256, R"({"exp":"9999999999"})"), "Token is expired"},
      {"exp null", "Bearer " + token(kHS256, R"({"exp":null})"), "Token is expired"},
      {"issued in the future",
       "Bearer " + token(kHS256, R"({"iat":)" + std::to_string(t + 3600) + "}"),
       "Token used before issued"},
      {"not valid yet", "Bearer " + token(kHS256, R"({"nbf":)" + std::to_string(t + 3600) + "}"),
       "Token is not valid yet"},
      {"expired and not valid yet: the last check speaks",
       "Bearer " + token(kHS256, R"({"nbf":)" + std::to_string(t + 3600) + R"(,"exp":1})"),
       "Token is not valid yet"},
      {"wrong key", "Bearer " + token(kHS256, claims_exp(t + 60), "other-key"),
       "signature is invalid"},
      {"expired with a broken signature",
       "Bearer " + token(kHS256, claims_exp(t - 10), "other-key"), "signature is invalid"},
      {"signature cut short", "Bearer " + good.substr(0, good.size() - 3), "signature is invalid"},
      {"signature not base64url", "Bearer " + good.substr(0, good.rfind('.')) + ".ab$",
       "illegal base64 data at input byte 2"},
      {"empty signature", "Bearer " + good.substr(0, good.rfind('.') + 1), "signature is invalid"},
  };
  for (const auto& c : cases) {
    const Answer a = guard(&c.header);
    EXPECT_FALSE(a.passed) << c.what;
    if (c.message == missing) {
      EXPECT_EQ(a.status, 400) << c.what;
      EXPECT_EQ(a.body, refusal(missing)) << c.what;
    } else if (!c.message.empty()) {
      EXPECT_EQ(a.status, 401) << c.what;
      EXPECT_EQ(a.body, refusal(c.message)) << c.what;
    } else {
      EXPECT_EQ(a.status, 401) << c.what;
      EXPECT_TRUE(a.body.starts_with(R"({"message":")")) << c.what << ": " << a.body;
      EXPECT_TRUE(a.body.ends_with(R"(","status":400})")) << c.what << ": " << a.body;
      // An empty message would pass both checks above, since the two patterns meet at its quotes.
      EXPECT_NE(a.body, refusal("")) << c.what;
    }
  }
  EXPECT_EQ(guard(nullptr).body, refusal(missing));
  EXPECT_EQ(guard(nullptr).status, 400);
}

TEST(Guard, AcceptsAGoodTokenAndKeepsItsClaims) {
  const std::string claims = claims_exp(now() + 600);
  const std::string good = token(kHS256, claims);
  // The scheme matches in any case, and a tab separates it from the token as well as a space does.
  for (std::string_view prefix : {"Bearer ", "bearer ", "BEARER ", "Bearer\t"}) {
    const auto g = middleware::JWTProtected(kSettings);
    web::Context c;
    // The header name is in lower case here and capitalized in the helper above; both must be
    // found.
    c.headers.emplace_back("authorization", std::string(prefix) + good);
    ASSERT_TRUE(g(c)) << prefix << c.reply_body;
    EXPECT_TRUE(c.has_jwt);
    // The claims are kept as the very text that was signed, not written anew.
    EXPECT_EQ(c.jwt_claims, claims);
    // A guard that lets the request pass leaves the reply untouched for the handler.
    EXPECT_TRUE(c.reply_body.empty());
  }
  // A token without any time claim is good too.
  const std::string bare = "Bearer " + token(kHS256, R"({"name":"x|1"})");
  EXPECT_TRUE(guard(&bare).passed);
}

TEST(Guard, ChecksWithTheKeyOfItsSettings) {
  const helpers::TokenSettings first{.key = "first-key"}, second{.key = "second-key"};
  // Both guards exist before either is used, so a key shared between them would make one of the
  // two answers wrong.
  const auto g = middleware::JWTProtected(first);
  const auto other = middleware::JWTProtected(second);
  for (const auto* check : {&g, &other}) {
    web::Context c;
    c.headers.emplace_back("Authorization",
                           "Bearer " + token(kHS256, claims_exp(now() + 60), "first-key"));
    // The token is signed with the first key, so only the first guard may accept it.
    EXPECT_EQ((*check)(c), check == &g);
  }
}

TEST(Verify, MutatedTokensNeverCrashNorPassWithOtherClaims) {
  const std::string claims = claims_exp(now() + 600);
  const std::string good = token(kHS256, claims);
  const std::string bytes = "AZaz09-_.=+/ \"{}[]:,\x00\xff";
  // With a fixed seed the same edits come in each run, though the token itself changes with the
  // clock.
  std::mt19937 rng(11);
  for (int n = 0; n < 5000; ++n) {
    std::string t = good;
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
      // The position may equal the size, which lets an insertion append. The + 1 also keeps the
      // modulus above zero once a cut has left the token empty.
      const std::size_t at = rng() % (t.size() + 1);
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 4) {
        case 0:
          if (at < t.size()) t[at] = b;
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        case 2:
          // At the end there would be nothing to erase, so the edit moves to the front. A count
          // that runs past the end is clipped by erase.
          t.erase(at < t.size() ? at : 0, 1 + rng() % 8);
          break;
        default:
          t = t.substr(0, at);
      }
    }
    const auto check = helpers::VerifyAccessToken(t, kKey, now());
    // An edited token may still pass, for example when a byte was replaced by itself. What must
    // hold is that accepted claims are the signed ones.
    if (check.valid) {
      EXPECT_EQ(check.claims, claims) << t;
    } else {
      EXPECT_FALSE(check.error.empty()) << t;
    }
  }
}

// The kept tokens answer as the full check does: the same token again, at
// other moments, under other keys, and every one-byte change of it checked
// between uses of the kept one.
TEST(Verify, KeptTokensAnswerAsTheFullCheck) {
  // One object serves all calls below; with a new one for each call, nothing kept would ever be
  // used.
  helpers::CheckedTokens checked;
  const std::int64_t at = 1700000000;
  const std::string good = token(kHS256, R"({"exp":1700000100,"nbf":1699999990,"name":"n|0"})");
  // Compares with the full check instead of expecting a fixed answer, so this test needs no view
  // on which changed tokens are good.
  const auto agree = [&](std::string_view t, std::string_view key, std::int64_t when) {
    const auto kept = checked.Check(t, key, when);
    const auto full = helpers::VerifyAccessToken(t, key, when);
    EXPECT_EQ(kept.valid, full.valid) << t;
    EXPECT_EQ(kept.error, full.error) << t;
    EXPECT_EQ(kept.claims, full.claims) << t;
  };
  // The token runs from at - 10 up to, but not including, at + 100. So at + 99 passes, at + 100 is
  // expired and at - 11 is too early, all after the same token has already been accepted under
  // this key.
  const struct {
    std::string_view key;
    std::int64_t when;
  } uses[] = {{kKey, at},       {kKey, at},      {"other", at},  {"", at},
              {kKey, at + 100}, {kKey, at - 11}, {kKey, at + 99}};
  for (const auto& use : uses) agree(good, use.key, use.when);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // 'A' and '_' stay within the base64url alphabet, while '.' changes the number of segments.
    for (const char b : {'A', '_', '.'}) {
      if (good[i] == b) continue;
      std::string t = good;
      t[i] = b;
      agree(t, kKey, at);
      agree(good, kKey, at);
    }
  }
}

TEST(Verify, TimeClaimsAtAFixedMoment) {
  const std::int64_t at = 1700000000;
  // Returns only the error text; an empty one stands for a token that passed.
  const auto check = [&](std::string_view claims) {
    return helpers::VerifyAccessToken(token(kHS256, claims), kKey, at).error;
  };
  EXPECT_EQ(check(R"({"exp":1700000001})"), "");
  EXPECT_EQ(check(R"({"exp":1700000000.5})"), "");  // fractions count
  // The moment of exp itself is already too late, whereas iat and nbf equal to the current second
  // pass.
  EXPECT_EQ(check(R"({"exp":1700000000})"), "Token is expired");
  // Zero is a time like any other here, not a sign that the claim is absent.
  EXPECT_EQ(check(R"({"exp":0})"), "Token is expired");
  EXPECT_EQ(check(R"({"iat":1700000000,"nbf":1700000000})"), "");
  EXPECT_EQ(check(R"({"iat":1700000001})"), "Token used before issued");
  EXPECT_EQ(check(R"({"iat":"now"})"), "Token used before issued");
  EXPECT_EQ(check(R"({"nbf":1700000000.5})"), "Token is not valid yet");
  // Both claims fail, and the message is that of iat.
  EXPECT_EQ(check(R"({"exp":1,"iat":1700000001})"), "Token used before issued");
  // The last occurrence of a repeated key is the one that counts.
  EXPECT_EQ(check(R"({"exp":1,"exp":1700000100})"), "");
  // An empty key matches nothing, not even a token signed with it.
  EXPECT_EQ(helpers::VerifyAccessToken(token(kHS256, "{}", ""), "", at).error,
            "signature is invalid");
}

TEST(Issue, TokenShapeClaimsAndLifetime) {
  // The issue second is not returned, so two clock readings enclose it, and exp may lie anywhere
  // between them plus the lifetime.
  const std::int64_t before = now();
  const std::string tok = helpers::GenerateNewAccessToken(kSettings, "a&b<c>|5");
  const std::int64_t after = now();

  const std::size_t d1 = tok.find('.'), d2 = tok.rfind('.');
  // Equal positions would mean one dot or none; the slices below need two.
  ASSERT_NE(d1, d2);
  EXPECT_EQ(tok.substr(0, d1), b64url(kHS256));
  EXPECT_EQ(tok.substr(d2 + 1), sign(EVP_sha256(), kKey, tok.substr(0, d2)));

  const auto check = helpers::VerifyAccessToken(tok, kKey, before);
  ASSERT_TRUE(check.valid) << check.error;
  EXPECT_EQ(helpers::ClaimText(check.claims, "name"), "a&b<c>|5");
  // exp = issue second + 30 minutes
  const auto exp_pos = check.claims.find("\"exp\":");
  ASSERT_NE(exp_pos, std::string::npos);
  // Skips the six characters of "exp": with its quotes and colon; stoll then stops at the first
  // character after the digits.
  const std::int64_t exp = std::stoll(check.claims.substr(exp_pos + 6));
  EXPECT_GE(exp, before + 1800);
  EXPECT_LE(exp, after + 1800);
  EXPECT_EQ(helpers::VerifyAccessToken(tok, kKey, exp).error, "Token is expired");
  EXPECT_EQ(helpers::VerifyAccessToken(tok, "other", before).error, "signature is invalid");
}

TEST(Issue, LifetimeThatIsNotAWholeNumberCountsAsZero) {
  // Empty, not a number, a fraction, and too large for 64 bits.
  for (const char* minutes : {"", "abc", "1.5", "99999999999999999999999"}) {
    // As ReadTokenSettings reads the setting.
    const helpers::TokenSettings settings{.key = kKey,
                                          .expire_minutes = helpers::WholeNumberOrZero(minutes)};
    const std::int64_t before = now();
    const std::string tok = helpers::GenerateNewAccessToken(settings, "n|0");
    // A zero lifetime makes exp the issue second. That may be one later than the reading taken
    // before, and the added second covers the tick.
    const auto check = helpers::VerifyAccessToken(tok, kKey, before + 1);
    EXPECT_EQ(check.error, "Token is expired") << minutes;
  }
  // Huge lifetimes saturate instead of wrapping into the past.
  const helpers::TokenSettings huge{.key = kKey, .expire_minutes = INT64_MAX};
  EXPECT_TRUE(
      helpers::VerifyAccessToken(helpers::GenerateNewAccessToken(huge, "n|0"), kKey, now()).valid);
  // Default settings make issuing throw instead of returning a token.
  EXPECT_THROW(helpers::GenerateNewAccessToken(helpers::TokenSettings{}, "n|0"), base::Abort);
}

TEST(Hmac, KeptContextMatchesOneShot) {
  // The order matters: the same key twice, then another, then the first again, so that both reuse
  // and change of a kept key are covered. The long key exceeds SHA-256's 64-byte block, and HMAC
  // hashes such keys first.
  for (std::string_view key : {"k1", "k1",
                               "a much longer key than the block size of sha-256 "
                               "....................................................",
                               "k1"}) {
    // Nothing, part of one block, and many blocks.
    for (const std::string& data : {std::string(), std::string("abc"), std::string(1000, 'z')}) {
      std::array<unsigned char, 32> mac;
      ASSERT_TRUE(helpers::HmacSha256(key, data, mac));
      EXPECT_EQ(b64url(std::string_view(reinterpret_cast<const char*>(mac.data()), 32)),
                sign(EVP_sha256(), key, data));
    }
  }
}

TEST(Base64Url, RoundTripAndRefusals) {
  // The lengths cover each remainder modulo three. The last input encodes to "__79", where
  // standard base64 would have slashes.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    EXPECT_EQ(helpers::Base64UrlEncode(s), b64url(s));
    EXPECT_EQ(helpers::Base64UrlDecode(b64url(s)), s);
  }
  std::string error;
  // Padding is refused, and the reported position is that of the '=' after four good characters.
  EXPECT_FALSE(helpers::Base64UrlDecode("Zm9v=", &error));
  EXPECT_EQ(error, "illegal base64 data at input byte 4");
  EXPECT_FALSE(helpers::Base64UrlDecode("Zm9vY", &error));  // one character too many
  // '+' belongs to the standard alphabet, not to the url-safe one.
  EXPECT_FALSE(helpers::Base64UrlDecode("Zm+v", &error));
}

}  // namespace
