// Handlers built from their parts alone (no route table, no server) and
// driven with a request as the chain hands it over: a cached list, a save
// that clears it, and the sign-in. Against the database and Redis the
// services scripts started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "configs/keymap.hpp"
#include "controllers/adminrule-controller.hpp"
#include "controllers/login-controller.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/password-digest.hpp"
#include "middleware/access.hpp"
#include "models/admin-model.hpp"
#include "models/cached-lists.hpp"
#include "models/draw-model.hpp"
#include "models/login-model.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"
#include "test_database.hpp"
#include "test_store.hpp"
#include "web/context.hpp"
#include "web/prefix.hpp"

namespace {

using teststore::cache;
using teststore::Ok;
using teststore::pool;

const std::string kPrefix = "uh-" + std::to_string(::getpid()) + "-";

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::Allow()) return;
    teststore::Shared();
    Cleanup();
    lists.Drop(lists.rules());
  }
  void TearDown() override {
    if (!testdb::Allowed()) return;
    Cleanup();
    lists.Drop(lists.rules());
  }
  static void Cleanup() {
    const std::string like = kPrefix + "%";
    Ok(db::exec(pool(), "DELETE FROM tbl_admin WHERE username LIKE ?", {like}));
    Ok(db::exec(pool(), "DELETE FROM tbl_admingroup WHERE idadmin LIKE ?", {like}));
  }
  // A POST with a JSON body, as the transport hands it over; signed in as
  // `caller` when one is named (the claims the token guard would have left).
  web::Context post(std::string body, std::string_view caller = {}) {
    web::Context c;
    c.method = "POST";
    c.path = c.target = "/api/test";
    c.headers.emplace_back("Content-Type", "application/json");
    c.body = std::move(body);
    c.prefix_memos = &memos;
    if (!caller.empty()) {
      const auto cipher = helpers::Encryption(keymap, std::string(caller) + "==0");
      c.jwt_claims = R"({"name":")" + cipher.text + "|" + std::to_string(cipher.key) + R"("})";
      c.has_jwt = true;
    }
    return c;
  }
  static const helpers::PasswordHasher& md5() {
    static helpers::HashSlots slots(1, std::chrono::seconds(5));
    static const auto made = helpers::PasswordHasher::Make(helpers::DigestForm::md5, slots);
    return *made.hasher;
  }

  web::PrefixMemos memos;
  models::DrawRuns runs;
  models::Tallies tallies;
  const configs::Keymap& keymap = configs::BuiltinKeymap();
  const models::CachedLists lists{cache(), runs};
  const middleware::Access access{middleware::AccessSettings{}, pool(), lists};
};

TEST_F(Handlers, AListIsFilledThenHitAndASaveClearsIt) {
  const auto list = controllers::Adminrulehome(pool(), lists, tallies);
  const auto save = controllers::AdminruleSave(pool(), lists, keymap, access, tallies);
  const std::string group = kPrefix + "clerks";

  web::Context miss = post("{}");
  list(miss);
  EXPECT_EQ(miss.status, 200);
  EXPECT_EQ(miss.reply_body.find(group), std::string::npos);
  EXPECT_EQ(tallies.list_fills, 1u);

  web::Context hit = post("{}");
  list(hit);
  EXPECT_EQ(hit.status, 200);
  ASSERT_NE(hit.reply_prefix, nullptr);
  EXPECT_EQ(tallies.list_fills, 1u);

  web::Context saved = post(R"({"sdata":"New","page":"rules","adminrule_idadmin":")" + group +
                                R"(","adminrule_rule":"day"})",
                            "boss");
  save(saved);
  EXPECT_EQ(saved.status, 200);
  EXPECT_NE(saved.reply_body.find(R"("message":"Succes")"), std::string::npos) << saved.reply_body;

  // The save cleared the list: the next read fills it again, with the group.
  web::Context after = post("{}");
  list(after);
  EXPECT_EQ(tallies.list_fills, 2u);
  EXPECT_NE(after.reply_body.find(group), std::string::npos);

  // A body the rules refuse changes nothing and clears nothing.
  web::Context refused = post(R"({"sdata":"New"})", "boss");
  save(refused);
  EXPECT_EQ(refused.status, 400);
  web::Context again = post("{}");
  list(again);
  EXPECT_EQ(tallies.list_fills, 2u);
}

TEST_F(Handlers, TheSignInAnswersATokenForTheRightPasswordOnly) {
  const std::string user = kPrefix + "ann";
  ASSERT_EQ(
      Ok(models::Save_adminHome(pool(), md5(), "boss", user, "pw-1", "Ann", "grp", "Y", "New"))
          .Message,
      "Succes");
  models::LoginQueues logins;
  const helpers::TokenSettings token{.key = "handlers-test-key", .expire_minutes = 5};
  const auto login =
      controllers::CheckLogin(pool(), logins, md5(), keymap, token, access, cache(), tallies);
  const auto body = [&](std::string_view password) {
    return R"({"username":")" + user + R"(","password":")" + std::string(password) +
           R"(","ipaddress":"192.0.2.1","timezone":"UTC"})";
  };

  web::Context right = post(body("pw-1"));
  login(right);
  EXPECT_EQ(right.status, 200);
  EXPECT_NE(right.reply_body.find(R"("token":")"), std::string::npos) << right.reply_body;
  EXPECT_EQ(tallies.logins_success, 1u);

  web::Context wrong = post(body("pw-2"));
  login(wrong);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.reply_body.find("token"), std::string::npos);
  EXPECT_EQ(tallies.logins_wrong, 1u);
}

}  // namespace
