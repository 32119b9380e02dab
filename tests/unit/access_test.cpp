// The rule format, the cached access facts, the client address behind
// proxies and the guard under enforce: pure functions, no services.
#include "middleware/access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "configs/keymap.hpp"
#include "entities/access-entities.hpp"
#include "entities/access-rules.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "middleware/caller-state.hpp"
#include "middleware/middleware.hpp"
#include "models/cached-lists.hpp"
#include "store/runtime.hpp"

namespace {

using entities::Rights;

// Each text goes through ReadRules and the resulting bits are compared. Keys stand one to a line,
// with letter case and surrounding blanks set aside. One unknown line also takes away the rights
// of the good lines beside it, so "day\nnihgt" gives nothing rather than day.
TEST(Rules, ReadLikeTheConsoleWritesThemAndFailClosed) {
  struct Case {
    std::string text;
    Rights rights;
  };
  const Case cases[] = {
      {"day", entities::kDayKey},
      {"day\nnight", entities::kDayKey | entities::kNightKey},
      {"  Day \r\n\r\n# notes count for nothing\r\nADMINS\t",
       entities::kDayKey | entities::kAdminsKey},
      {"night\ngenerate", entities::kNightKey | entities::kGenerateKey},
      {"*", entities::kEveryRight},
      {"# every screen\n*\n", entities::kEveryRight},
      {"rules\n*", entities::kEveryRight},
      // Nothing listed, or a line that is not a key: nothing allowed.
      {"", entities::kNoRights},
      {"\n  \n", entities::kNoRights},
      {"# no screen", entities::kNoRights},
      {"dya", entities::kNoRights},
      {"day\nnihgt", entities::kNoRights},
      {"*\nbogus", entities::kNoRights},
      {"day night", entities::kNoRights},
      {"day,night", entities::kNoRights},
      {" # a note after space", entities::kNoRights},
      {"\xc2\xa0"
       "day",
       entities::kNoRights},  // a no-break space is not white space here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entities::ReadRules(c.text).bits, c.rights.bits) << '"' << c.text << '"';
  }
  // ParseRules keeps apart what ReadRules reports alike: a bad line gives a false result, while
  // the empty text equals kNoRights.
  EXPECT_FALSE(entities::ParseRules("day\nnihgt"));
  EXPECT_EQ(entities::ParseRules(""), entities::kNoRights);
  EXPECT_EQ(entities::RightsText(entities::kEveryRight),
            "day, night, admins, rules, generate, history, withdraw");
  EXPECT_EQ(entities::RightsText(entities::kNoRights), "nothing");
}

// Encodes four accounts and two groups under one key and reads them back. Rights come through the
// group's text: Boss gets everything from "*", the clerk gets day, the account whose group has no
// row gets nothing, and the one with status N is not found at all. Reading with another key, or an
// altered, empty or shortened text, must give no facts.
TEST(Facts, OnlyTheTextWrittenUnderTheKeyGrantsAnything) {
  entities::AccessRows rows;
  rows.accounts = {{"Boss", "d1", "SuperAdmin", "Y"},
                   {"clerk ", "d2", "clerks", "y"},
                   {"gone", "d3", "superadmin", "N"},
                   {"lost", "d4", "no such group", "Y"}};
  rows.groups = {{"superadmin", "*"}, {"clerks", "day"}};
  const std::string text = entities::EncodeAccessFacts(rows, {7, 1700000000}, "key-1");
  EXPECT_EQ(text.find("d1"), std::string::npos) << "a digest reached the cached text";

  const auto read = entities::ReadAccessFacts(text, "key-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stamp.version, 7);
  EXPECT_EQ(read->stamp.made, 1700000000);
  const auto* facts = &read->facts;
  // Found as the database compares names: letter case and trailing spaces.
  ASSERT_TRUE(facts->find("BOSS  "));
  EXPECT_EQ(facts->find("boss")->rights, entities::kEveryRight);
  EXPECT_EQ(facts->find("CLERK")->rights, entities::kDayKey);
  EXPECT_EQ(facts->find("lost")->rights, entities::kNoRights);
  EXPECT_FALSE(facts->find("gone"));
  EXPECT_NE(facts->find("boss")->fingerprint, facts->find("clerk")->fingerprint);

  EXPECT_FALSE(entities::ReadAccessFacts(text, "key-2"));
  std::string planted = text;
  // Puts "*" and two blanks in place of "day", five characters with the quotes either way, so the
  // refusal cannot come from a changed length.
  planted.replace(planted.find("\"day\""), 5, "\"*\"  ");
  EXPECT_FALSE(entities::ReadAccessFacts(planted, "key-1"));
  EXPECT_FALSE(entities::ReadAccessFacts("", "key-1"));
  EXPECT_FALSE(entities::ReadAccessFacts(text.substr(0, 43), "key-1"));
}

// The saves are applied to rows in memory. The count falls from 1 to 0 when boss moves to the
// clerks, then rises to 2 once that group is given admins, because both accounts are in it by
// then. BOSS and Clerks are written in other letter case than the rows and must still match them.
TEST(Facts, AdministratorsAreCountedAfterTheSave) {
  entities::AccessRows rows;
  rows.accounts = {{"boss", "", "superadmin", "Y"}, {"clerk", "", "clerks", "Y"}};
  rows.groups = {{"superadmin", "*"}, {"clerks", "day"}};
  EXPECT_EQ(entities::ActiveAdministrators(rows), 1u);

  entities::Controller_adminsave move;
  move.Sdata = "Edit";
  move.Username = "BOSS";
  move.Rule = "clerks";
  move.Status = "Y";
  auto moved = rows;
  entities::ApplyAdminSave(moved, move);
  EXPECT_EQ(entities::ActiveAdministrators(moved), 0u);

  entities::Controller_adminrulesave grant;
  grant.Sdata = "Edit";
  grant.Idadmin = "Clerks";
  grant.Rule = "admins";
  entities::ApplyRuleSave(moved, grant);
  EXPECT_EQ(entities::ActiveAdministrators(moved), 2u);
}

TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedProxies) {
  middleware::AccessSettings settings;
  settings.proxies = {"127.0.0.1", "10.0.0.2"};
  // A store that is never opened: the client address reads none.
  const store::Runtime unused(store::Settings{});
  models::DrawRuns runs;
  const models::CachedLists lists(*unused.cache, runs);
  const middleware::Access access(settings, *unused.database, lists);
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    std::string client;
  };
  const Case cases[] = {
      {"192.0.2.1", {"198.51.100.1"}, "192.0.2.1"},  // no proxy: the header is the client's text
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},  // two header lines
      {"127.0.0.1", {"10.0.0.2"}, "10.0.0.2"},                      // every hop a proxy
      {"127.0.0.1", {"not an address"}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1, garbage, 10.0.0.2"}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    web::Context ctx;
    ctx.peer_ip = c.peer;
    for (const auto& f : c.forwarded) ctx.headers.emplace_back("x-forwarded-for", f);
    EXPECT_EQ(access.ClientAddress(ctx), c.client) << c.peer << " " << c.forwarded.size();
  }
}

// The guard keeps what it read of each token on its thread: every request
// must still be judged as its own token's caller, against the facts it
// carries. More tokens than the guard keeps, so that they replace each other.
TEST(Guard, EachTokenIsItsOwnCallerRequestAfterRequest) {
  const helpers::TokenSettings token{"access-test-signing-key", 10};
  middleware::AccessSettings settings;
  settings.enforce = true;
  // The tokens, the guard's settings and the encoded facts below share one key.
  settings.signing_key = token.key;
  const store::Runtime unused(store::Settings{});  // never opened: the facts are in the request
  models::DrawRuns runs;
  const models::CachedLists lists(*unused.cache, runs);
  const middleware::Access access(settings, *unused.database, lists);
  const auto& keymap = configs::BuiltinKeymap();
  const web::Guard guard = middleware::Protected(access, token, keymap, entities::kDayKey);

  // Even accounts may see the day draw, odd ones not; user0's password
  // changes in the second facts.
  constexpr int kAccounts = 150;
  const auto facts = [&](const std::string& user0_digest) {
    entities::AccessRows rows;
    rows.groups = {{"day", "day"}, {"night", "night"}};
    for (int i = 0; i < kAccounts; ++i) {
      rows.accounts.push_back({"user" + std::to_string(i),
                               i == 0 ? user0_digest : "digest" + std::to_string(i),
                               i % 2 == 0 ? "day" : "night", "Y"});
    }
    // Written and read under the same key, which the use of read->facts below relies on.
    const auto read = entities::ReadAccessFacts(
        entities::EncodeAccessFacts(rows, {1, 1700000000}, token.key), token.key);
    return std::make_shared<const entities::AccessFacts>(read->facts);
  };
  const auto before = facts("digest0"), after = facts("another digest0");
  // Builds the header a client would send: the identity, such as "user0==1", is enciphered, joined
  // to its cipher key by '|', and put into a signed token together with the given fingerprint.
  const auto bearer = [&](const std::string& account, std::string_view fingerprint) {
    const auto cipher = helpers::Encryption(keymap, account + "==1");
    return "Bearer " + helpers::GenerateNewAccessToken(
                           token, cipher.text + "|" + std::to_string(cipher.key), fingerprint);
  };
  std::vector<std::string> tokens;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string name = "user" + std::to_string(i);
    tokens.push_back(bearer(name, before->find(name)->fingerprint));
  }
  // A good signature and a known account, but no fingerprint, which must be refused under enforce.
  const std::string issued_under_open = bearer("user0", "");

  const auto status = [&](const std::string& authorization,
                          const std::shared_ptr<const entities::AccessFacts>& f) {
    web::Context c;
    c.headers = {{"Authorization", authorization}};
    // With the facts already in the caller state, the guard judges against f and needs nothing
    // from the store.
    middleware::CallerStateOf(c).facts_read = f;
    return guard(c) ? 200 : c.status;
  };
  // From the second round on, the guard meets tokens it has judged before, with 149 others in
  // between; a mix-up would show as a 200 for an odd account or a 403 for an even one. Odd
  // accounts are known callers without the day right, hence 403 and not 401.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kAccounts; ++i) {
      ASSERT_EQ(status(tokens[i], before), i % 2 == 0 ? 200 : 403)
          << "user" << i << " round " << round;
    }
    EXPECT_EQ(status(issued_under_open, before), 401) << round;
    EXPECT_EQ(status(tokens[0], after), 401) << round;  // the password changed
    // The digest of user2 is the same in both facts, so its token stays good.
    EXPECT_EQ(status(tokens[2], after), 200) << round;
  }
}

}  // namespace
