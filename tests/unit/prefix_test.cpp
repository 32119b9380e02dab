// Split reply bodies: every coding decodes, with the stock decoders, to the
// prefix followed by the tail; the compression stage keeps split bodies split,
// their prefix's form shared, never copied; the memo rebuilds exactly when the
// source text changes.
#include "web/prefix.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.hpp"
#include "web/compress.hpp"

namespace {

// size goes in as the buffer's capacity and comes out as the decoded length. 4 MiB is ample: the
// longest body tried is 300000 + 131073 = 431073 bytes. A failure comes back as text, so the
// comparison shows it.
std::string brotli_decode(const std::string& in) {
  std::vector<std::uint8_t> out(1 << 22);
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                              out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "<brotli decode failed>";
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// windowBits 15 + 16: gzip only; 15: zlib only. Also insists that the stream
// ends exactly at the input's end.
std::string zlib_decode(const std::string& in, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return "<inflateInit2 failed>";
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call has to reach the end. Z_STREAM_END also means that the checksum after the data
  // matched, so that checksum must cover prefix and tail together.
  const int rc = inflate(&zs, Z_FINISH);
  const auto left = zs.avail_in;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return "<inflate: " + std::to_string(rc) + ">";
  if (left != 0) return "<trailing bytes>";
  return out;
}

std::shared_ptr<web::Prefix> prefix_of(std::string text) {
  auto p = std::make_shared<web::Prefix>();
  p->text = std::move(text);
  return p;
}

// A list-like JSON text of about `size` bytes, repetitive but not trivially so.
std::string json_like(std::size_t size) {
  std::mt19937 rng(7);
  std::string s = "{\"message\":\"Success\",\"record\":[";
  while (s.size() < size) {
    s += "{\"id\":" + std::to_string(rng() % 100000) + ",\"date\":\"2021-0" +
         std::to_string(rng() % 9 + 1) + "-1" + std::to_string(rng() % 10) + "\",\"prize\":\"" +
         std::to_string(rng() % 10000) + "\"},";
  }
  // The loop stops at or past size, so this only cuts, even inside a record; the coders see bytes,
  // not JSON.
  s.resize(size);
  return s;
}

TEST(Prefix, EveryCodingDecodesToPrefixThenTail) {
  std::string binary;
  // Bytes of many values, zero among them, so a length taken up to a NUL would show. For i = 1,
  // 7919 >> 3 is 989, whose low byte is 221. The largest product, 99999 * 7919, still fits a
  // 32-bit int.
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  const std::vector<std::string> prefixes = {
      "", "{\"time\":\"", json_like(150), json_like(70 * 1024), binary, std::string(300000, 'x')};
  // A stored deflate block holds at most 65535 bytes, so a tail of 70000 written that way needs
  // two and one of 131073 needs three. The empty tail on the empty prefix must still make a
  // complete stream.
  const std::vector<std::string> tails = {"", "}", "12.345ms\"}", std::string(70000, 'y'),
                                          std::string(131073, 'z')};
  for (const auto& text : prefixes) {
    // One Prefix serves all five tails in every coding, so a coded form spoiled by one tail would
    // break the next.
    const auto p = prefix_of(text);
    for (const auto& tail : tails) {
      const std::string want = text + tail;
      const std::string what = std::to_string(text.size()) + "+" + std::to_string(tail.size());
      EXPECT_EQ(web::coded_body(*p, web::Encoding::none, tail).value(), want) << what;
      EXPECT_EQ(brotli_decode(web::coded_body(*p, web::Encoding::br, tail).value()), want)
          << "br " << what;
      EXPECT_EQ(zlib_decode(web::coded_body(*p, web::Encoding::gzip, tail).value(), 15 + 16), want)
          << "gzip " << what;
      EXPECT_EQ(zlib_decode(web::coded_body(*p, web::Encoding::deflate, tail).value(), 15), want)
          << "deflate " << what;
    }
  }
}

// Eight threads ask a new Prefix for its forms at once, odd ones for br and even ones for gzip, so
// the first making of each form is contested. bodies has its full size beforehand and each thread
// writes its own element, so it needs no lock.
TEST(Prefix, CompressedFormsAreMadeOnceAndShared) {
  const auto p = prefix_of(json_like(70 * 1024));
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string tail = std::to_string(i) + "ms\"}";
      bodies[i] = (i % 2 ? web::coded_body(*p, web::Encoding::br, tail)
                         : web::coded_body(*p, web::Encoding::gzip, tail))
                      .value();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const std::string want = p->text + std::to_string(i) + "ms\"}";
    EXPECT_EQ(i % 2 ? brotli_decode(bodies[i]) : zlib_decode(bodies[i], 31), want) << i;
  }
  // The prefix's coded form is far smaller than the text: it was compressed.
  EXPECT_LT(p->br.value().size(), p->text.size() / 3);
  // The gzip bodies were built on this form: gzip and deflate share it and differ only in the
  // bytes around it.
  EXPECT_LT(p->deflate.value().size(), p->text.size() / 3);
}

TEST(Prefix, LastStringSplitsAJsonReply) {
  // The cut falls just before the closing quote of the last, empty string. close_last_string later
  // supplies the escaped text, that quote and the brace.
  const auto p = web::open_last_string("{\"a\":1,\"time\":\"\"}");
  EXPECT_EQ(p->text, "{\"a\":1,\"time\":\"");
  EXPECT_EQ(web::close_last_string("1.5µs"), "1.5µs\"}");
  EXPECT_EQ(web::close_last_string("a\"<b"), "a\\\"\\u003cb\"}");
  // A last string that already holds text is refused: the prefix has to end where the value
  // begins.
  EXPECT_THROW(web::open_last_string("{\"time\":\"x\"}"), base::Abort);
}

web::Context split_request(std::string accept, std::shared_ptr<const web::Prefix> prefix,
                           std::string tail) {
  web::Context c;
  c.method = "POST";
  if (!accept.empty()) c.headers.emplace_back("Accept-Encoding", std::move(accept));
  web::reply_json_split(c, 200, std::move(prefix), std::move(tail));
  return c;
}

TEST(Prefix, CompressionStageKeepsSplitBodiesSplit) {
  const auto big = prefix_of(json_like(5000));
  struct Case {
    const char* accept;
    const char* coding;
    // None for brotli, the 10 bytes of a plain gzip header, or the 2 of a zlib header.
    std::size_t framing;  // bytes before the prefix's form
  };
  for (const Case& k : {Case{"br, gzip", "br", 0}, Case{"gzip", "gzip", 10},
                        Case{"deflate", "deflate", 2}, Case{"", "", 0}, Case{"identity", "", 0}}) {
    auto c = split_request(k.accept, big, "3ms\"}");
    web::compress_reply(c);
    ASSERT_EQ(c.reply_prefix, big);
    EXPECT_EQ(c.reply_header("Content-Encoding"), k.coding) << k.accept;
    EXPECT_EQ(c.reply_header("Vary"), *k.coding ? "Accept-Encoding" : "") << k.accept;
    const std::string coding = k.coding;
    // The prefix goes out from the shared form itself: no copy per request.
    const web::BodyPieces pieces = web::body_pieces(c);
    EXPECT_EQ(pieces[0].size(), k.framing) << k.accept;
    // Must refer to the shared string itself. The check on data() below compares addresses, not
    // contents, so a copy made here would fail it.
    const std::string& form = coding == "br"   ? *big->br
                              : coding.empty() ? big->text
                                               : *big->deflate;
    EXPECT_EQ(pieces[1].data(), form.data()) << k.accept;
    EXPECT_EQ(pieces[1].size(), form.size()) << k.accept;
    const std::string sent = web::sent_body(c);
    const std::string back = coding == "br"     ? brotli_decode(sent)
                             : coding == "gzip" ? zlib_decode(sent, 31)
                             : coding.empty()   ? sent
                                                : zlib_decode(sent, 15);
    EXPECT_EQ(back, big->text + "3ms\"}") << k.accept;
  }
  // The size limit counts prefix and tail together.
  for (const auto& [prefix_size, tail_size, compressed] :
       std::vector<std::tuple<std::size_t, std::size_t, bool>>{
           {150, 10, false}, {195, 4, false}, {195, 5, true}, {0, 300, true}}) {
    auto c = split_request("gzip", prefix_of(std::string(prefix_size, 'p')),
                           std::string(tail_size, 't'));
    web::compress_reply(c);
    // 195 + 4 = 199 bytes go out plain and 195 + 5 = 200 compressed, so 200 is the first size to
    // be coded. In the last case the tail alone is enough.
    EXPECT_EQ(!c.reply_header("Content-Encoding").empty(), compressed) << prefix_size;
    const std::string want = std::string(prefix_size, 'p') + std::string(tail_size, 't');
    const std::string sent = web::sent_body(c);
    EXPECT_EQ(compressed ? zlib_decode(sent, 31) : sent, want) << prefix_size;
  }
}

TEST(Prefix, MemoRebuildsExactlyWhenTheSourceChanges) {
  web::PrefixMemo memo;
  int builds = 0;
  const auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
  const auto get = [&](std::shared_ptr<const std::string> source, std::uint64_t version) {
    // builds counts the runs of the builder, and the built text carries the source, so a stale
    // prefix shows in one or the other.
    return web::reuse_or_build(memo, source, version, [&] {
      ++builds;
      return web::open_last_string("{\"src\":\"" + *source + "\",\"time\":\"\"}");
    });
  };
  // Holding a1 keeps its address in use, so a rebuilt prefix cannot land there and pass the
  // pointer comparisons below.
  const auto a1 = get(text("one"), 0);
  EXPECT_EQ(a1->text, "{\"src\":\"one\",\"time\":\"");
  // Equal text in another string, unnamed or newly named: reused.
  EXPECT_EQ(get(text("one"), 0), a1);
  const auto named = text("one");
  // The version goes from 0 to 7 while the text stays the same, so a new version alone must not
  // cause a build. The next call repeats both string and version.
  EXPECT_EQ(get(named, 7), a1);
  EXPECT_EQ(get(named, 7), a1);
  EXPECT_EQ(builds, 1);
  // One byte different, same length: rebuilt, whatever the version says.
  const auto b = get(text("onf"), 0);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(b->text, "{\"src\":\"onf\",\"time\":\"");
  // The memo keeps just the latest prefix: going back to "one" builds again though it was built
  // before, so the result is compared by text, not by pointer.
  EXPECT_EQ(get(text("one"), 8)->text, a1->text);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(get(text("onf"), 9)->text, b->text);
  EXPECT_EQ(builds, 4);
}

}  // namespace
