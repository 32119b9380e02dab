// Micro-benchmarks of the pieces every hot request goes through, so that a
// regression in one shows without a full bench/run: the guard (open and
// enforced, a pass and a refusal), the reply of a list hit (the prefix reused,
// the tail coded, the body's pieces) and its head's text, the JSON writer, and
// a history entry's canonical bytes and hash. Built with the server; run by
// hand: build/bench/micro_bench.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "configs/keymap.hpp"
#include "entities/access-entities.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "middleware/access.hpp"
#include "middleware/caller-state.hpp"
#include "middleware/middleware.hpp"
#include "models/cached-lists.hpp"
#include "models/draw-model.hpp"
#include "models/history-chain.hpp"
#include "store/runtime.hpp"
#include "web/compress.hpp"
#include "web/prefix.hpp"
#include "web/replies.hpp"

namespace {

const helpers::TokenSettings kToken{"micro-bench-signing-key", 600};

// A signed-in caller as the guard sees one: its token and the facts a local
// answer leaves in the request.
struct Caller {
  std::string authorization;
  std::shared_ptr<const entities::AccessFacts> facts;
};

Caller SignedIn(std::string_view group_rules) {
  entities::AccessRows rows;
  rows.accounts = {{"bench", "0123456789abcdef0123456789abcdef", "clerks", "Y"},
                   {"other", "fedcba9876543210fedcba9876543210", "superadmin", "Y"}};
  rows.groups = {{"clerks", std::string(group_rules)}, {"superadmin", "*"}};
  const auto read = entities::ReadAccessFacts(
      entities::EncodeAccessFacts(rows, {1, 1700000000}, kToken.key), kToken.key);
  auto facts = std::make_shared<const entities::AccessFacts>(read->facts);
  const auto cipher = helpers::Encryption(configs::BuiltinKeymap(), "bench==1");
  const auto token = helpers::GenerateNewAccessToken(
      kToken, cipher.text + "|" + std::to_string(cipher.key), facts->find("bench")->fingerprint);
  return {"Bearer " + token, facts};
}

web::Context Request(const std::string& authorization) {
  web::Context c;
  c.method = "POST";
  c.path = c.target = "/api/vexoday";
  c.headers = {{"Host", "127.0.0.1:7071"},
               {"Content-Type", "application/json"},
               {"Authorization", authorization},
               {"Accept-Encoding", "br"}};
  return c;
}

void GuardOpen(benchmark::State& state) {
  const Caller caller = SignedIn("day");
  const web::Guard guard = middleware::JWTProtected(kToken);
  web::Context c = Request(caller.authorization);
  for (auto _ : state) {
    if (!guard(c)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(c.jwt_claims.data());
  }
}
BENCHMARK(GuardOpen);

// Arg 1: the group allows the day draw (a pass); 0: it does not (the 403).
void GuardEnforce(benchmark::State& state) {
  const bool allowed = state.range(0) == 1;
  const Caller caller = SignedIn(allowed ? "day" : "night");
  middleware::AccessSettings settings;
  settings.enforce = true;
  settings.signing_key = kToken.key;
  const store::Runtime unused(store::Settings{});  // never opened: the facts are in the request
  models::DrawRuns runs;
  const models::CachedLists lists(*unused.cache, runs);
  const middleware::Access access(settings, *unused.database, lists);
  const web::Guard guard =
      middleware::Protected(access, kToken, configs::BuiltinKeymap(), entities::kDayKey);
  for (auto _ : state) {
    web::Context c = Request(caller.authorization);
    middleware::CallerStateOf(c).facts_read = caller.facts;
    if (guard(c) != allowed) state.SkipWithError("the guard did not decide as expected");
    benchmark::DoNotOptimize(c.reply_body.data());
  }
}
BENCHMARK(GuardEnforce)->Arg(1)->Arg(0);

// A day list of 365 records as the store holds it.
std::string ListText() {
  base::json::Writer w;
  w.begin_array();
  for (int i = 0; i < 365; ++i) {
    w.begin_object();
    w.key("vexoday_id");
    w.integer(2600000 + i);
    w.key("vexoday_date");
    w.string("2025-" + std::to_string(1 + i / 31 % 12) + "-" + std::to_string(1 + i % 28));
    w.key("vexoday_prize1");
    w.string(std::to_string(i % 10) + "123");
    w.key("vexoday_prize2");
    w.string(std::to_string(i % 7) + "456");
    w.key("vexoday_prize3");
    w.string(std::to_string(i % 3) + "789");
    w.key("vexoday_create");
    w.string("bench");
    w.end_object();
  }
  w.end_array();
  return std::move(w.out);
}

// A list hit's reply: the prefix built once for the cached text and reused,
// each request's tail (its time) closed and coded. Arg: 0 none, 1 br, 2 gzip.
void ListHitReply(benchmark::State& state) {
  static const char* const kCodings[] = {"identity", "br", "gzip"};
  const auto text = std::make_shared<const std::string>(ListText());
  web::PrefixMemos memos;
  for (auto _ : state) {
    web::Context c;
    c.headers = {{"Accept-Encoding", kCodings[state.range(0)]}};
    c.prefix_memos = &memos;
    auto prefix = web::reuse_or_build(web::prefix_memo(c, "bench:list"), text, 1, [&] {
      return web::open_last_string(R"({"message":"Success","record":)" + *text +
                                   R"(,"status":200,"time":""})");
    });
    web::reply_json_split(c, 200, std::move(prefix), web::close_last_string("1.234µs"));
    web::compress_reply(c);
    const web::BodyPieces pieces = web::body_pieces(c);
    benchmark::DoNotOptimize(pieces.data());
  }
}
BENCHMARK(ListHitReply)->Arg(0)->Arg(1)->Arg(2);

// A list hit's head, written into the connection's kept buffer: the status
// line, the date, the type and the coding's fields, the length.
void ReplyHeadText(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> fields = {{"Content-Encoding", "br"},
                                                                   {"Vary", "Accept-Encoding"}};
  web::ReplyHead reply;
  reply.content_type = "application/json";
  reply.fields = &fields;
  reply.length = 9876;
  std::string head;
  for (auto _ : state) {
    head.clear();
    web::append_head(head, reply);
    benchmark::DoNotOptimize(head.data());
  }
}
BENCHMARK(ReplyHeadText);

void JsonWriter(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = ListText();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(JsonWriter);

models::HistoryEntry Entry() {
  models::HistoryEntry e;
  e.seq = 123456;
  e.at = "2026-12-18 01:02:03.456789";
  e.actor = "bench";
  e.kind = "vexoday";
  e.key = "2600123";
  e.action = "edit";
  e.before =
      R"({"date":"2025-05-04","prize1":"1123","prize2":"2456","prize3":"0789","create":"bench"})";
  e.after =
      R"({"date":"2025-05-04","prize1":"9999","prize2":"2456","prize3":"0789","create":"bench"})";
  return e;
}

void HistoryCanonical(benchmark::State& state) {
  const models::HistoryEntry e = Entry();
  for (auto _ : state) {
    std::string canonical = models::CanonicalEntry(e);
    benchmark::DoNotOptimize(canonical.data());
  }
}
BENCHMARK(HistoryCanonical);

void HistoryHash(benchmark::State& state) {
  const std::string canonical = models::CanonicalEntry(Entry());
  for (auto _ : state) {
    std::string hash = models::ChainHash(models::kChainStart, canonical);
    benchmark::DoNotOptimize(hash.data());
  }
}
BENCHMARK(HistoryHash);

}  // namespace

BENCHMARK_MAIN();
