// Administrator accounts and rule groups: reading cached lists back (no
// services), and the model operations against a real MariaDB (needs DB_HOST,
// DB_PORT, DB_USER, DB_PASS, DB_NAME with the schema applied; skipped without
// them, refused unless DB_NAME names a test database). The database tests only touch rows whose
// names carry their own prefix, and remove them afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entities/admin-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "helpers/password-digest.hpp"
#include "models/admin-model.hpp"
#include "models/adminrule-model.hpp"
#include "store/db.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"
#include "test_store.hpp"
#include "web/body.hpp"
#include "web/context.hpp"

namespace {

using teststore::Ok;

using teststore::cache;
using teststore::pool;

// The digests of open mode, which the rows below are checked against.
const helpers::PasswordHasher& md5_digests() {
  // Both are static so that the returned reference outlives the call, and slots comes first
  // because the hasher is made with it.
  static helpers::HashSlots slots(1, std::chrono::seconds(5));
  static const auto made = helpers::PasswordHasher::Make(helpers::DigestForm::md5, slots);
  return *made.hasher;
}

// --- cached lists --------------------------------------------------------

TEST(AdminCache, ReadsEveryFieldAndEncodesBackInTheSameForm) {
  const std::string cached =
      R"({"status":200,"message":"Success","record":[)"
      R"({"admin_username":"a\"b\\c","admin_nama":"N \u003cb\u003e","admin_rule":"r1",)"
      R"("admin_joindate":"2024-01-02 03:04:05","admin_timezone":"Asia/Jakarta",)"
      R"("admin_lastlogin":"","admin_lastipaddres":"10.0.0.1","admin_status":"ACTIVE"}],)"
      R"("listruleadmin":[{"adminrule_idruleadmin":"r1"},{"adminrule_idruleadmin":"r2"}],)"
      R"("time":"1ms"})";
  const auto lists = entities::read_adminhome_cache(cached);
  ASSERT_EQ(lists.record.size(), 1u);
  EXPECT_EQ(lists.record[0].Admin_username, "a\"b\\c");
  EXPECT_EQ(lists.record[0].Admin_nama, "N <b>");
  EXPECT_EQ(lists.record[0].Admin_timezone, "Asia/Jakarta");
  EXPECT_EQ(lists.record[0].Admin_status, "ACTIVE");
  ASSERT_EQ(lists.listruleadmin.size(), 2u);
  EXPECT_EQ(lists.listruleadmin[1].Adminrule_idrule, "r2");
  EXPECT_EQ(entities::encode(lists.record),
            R"([{"admin_username":"a\"b\\c","admin_nama":"N \u003cb\u003e","admin_rule":"r1",)"
            R"("admin_joindate":"2024-01-02 03:04:05","admin_timezone":"Asia/Jakarta",)"
            R"("admin_lastlogin":"","admin_lastipaddres":"10.0.0.1","admin_status":"ACTIVE"}])");
  EXPECT_EQ(entities::encode(lists.listruleadmin),
            R"([{"adminrule_idruleadmin":"r1"},{"adminrule_idruleadmin":"r2"}])");
}

// Fields are found by key, not by position. A null, a number or an absent key reads as the empty
// string, and the list element 5 is kept as an entry with an empty name, so the count stays that
// of the text.
TEST(AdminCache, MissingOrWrongValuesReadAsEmpty) {
  // Keys in another order, one missing, one not a string, an element that is
  // not an object.
  const auto lists = entities::read_adminhome_cache(
      R"({"listruleadmin":[{"adminrule_idruleadmin":7},5],)"
      R"("record":[{"admin_status":"N","admin_username":"u","admin_nama":null}]})");
  ASSERT_EQ(lists.record.size(), 1u);
  EXPECT_EQ(lists.record[0].Admin_username, "u");
  EXPECT_EQ(lists.record[0].Admin_nama, "");
  EXPECT_EQ(lists.record[0].Admin_timezone, "");
  EXPECT_EQ(lists.record[0].Admin_status, "N");
  ASSERT_EQ(lists.listruleadmin.size(), 2u);
  EXPECT_EQ(lists.listruleadmin[0].Adminrule_idrule, "");
  EXPECT_EQ(lists.listruleadmin[1].Adminrule_idrule, "");
}

// A list that is absent, null or an object encodes as null, not as []. The last two texts hold a
// complete record before the fault, so nothing read up to that point may be kept. That record
// carries the keys of both list kinds, which lets one text try both readers.
TEST(AdminCache, TextsWithoutListsGiveNull) {
  for (const std::string cached :
       {"", "not json", "[]", "{}", R"({"record":null,"listruleadmin":{"a":1}})",
        R"({"status":200,"message":"Error","record":null,"listruleadmin":null,"time":"1ms"})",
        // Text that is not one JSON object keeps nothing, as for the draw lists.
        R"({"record":[{"admin_username":"a","adminrule_idadmin":"a"}],"listruleadmin":[)",
        R"({"record":[{"admin_username":"a","adminrule_idadmin":"a"}]} x)"}) {
    const auto lists = entities::read_adminhome_cache(cached);
    EXPECT_EQ(entities::encode(lists.record), "null") << cached;
    EXPECT_EQ(entities::encode(lists.listruleadmin), "null") << cached;
    EXPECT_EQ(entities::encode(entities::read_adminrule_cache(cached)), "null") << cached;
  }
}

// --- the user name of a new account ---------------------------------------

TEST(AdminSaveRequest, NewAccountsTakeOnlyNamesThatReadBackWhole) {
  // Each name is put to UsernameFault and then to the field checks of a save request. The name
  // with a NUL is built with its length of 5, since a plain literal would end at the NUL.
  const struct {
    std::string name;
    const char* fault;  // a piece of the reason; empty when the name is fine
  } cases[] = {
      {"alice", ""},
      {"first.admin", ""},
      {"Pa 55-x_y=z", ""},  // a single "=" inside reads back whole
      {"=alice", ""},
      {"ali==ce", "\"==\""},  // read back as "ali"
      {"alice=", "ends in"},  // "alice===7" reads back as "alice"
      {"bad|name", "outside the cipher alphabet"},
      {"caf\xC3\xA9", "outside the cipher alphabet"},
      {"tab\there", "outside the cipher alphabet"},
      {std::string("nul\0x", 5), "outside the cipher alphabet"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    const std::string fault = entities::UsernameFault(c.name, configs::BuiltinKeymap());
    // An empty piece needs its own branch, because find("") succeeds in whatever reason is given.
    if (*c.fault == 0) {
      EXPECT_EQ(fault, "") << c.name;
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    }

    // The save request refuses such a name for a new account only: an update
    // names a row that exists already, whatever its name.
    for (const char* sdata : {"New", "Edit", "new"}) {
      entities::Controller_adminsave req{.Sdata = sdata,
                                         .Page = "p",
                                         .Username = c.name,
                                         .Password = "",
                                         .Nama = "n",
                                         .Rule = "r",
                                         .Status = "Y"};
      const auto fields = entities::fields(req, configs::BuiltinKeymap());
      const auto failed = web::failed_fields(fields);
      const bool refused = !failed.empty();
      // The empty name is refused for all three values of sdata, a name with another fault just
      // for the exact "New". So "ali==ce" fails with "New" but passes with "Edit" and with "new",
      // which counts as an update.
      EXPECT_EQ(refused, c.name.empty() || (*c.fault != 0 && std::string(sdata) == "New"))
          << c.name << " " << sdata;
      if (refused) {
        EXPECT_EQ(failed, std::vector<std::string_view>{"Username"});
      }
    }
  }
}

// The \n in the raw literal is a JSON escape: it reads as a line feed and is written back as an
// escape. The second object has no adminrule_idadmin, yet encoding writes that key with an empty
// value, so the output differs from the input there.
TEST(AdminRuleCache, ReadsGroupsInOrder) {
  const auto groups = entities::read_adminrule_cache(
      R"({"status":200,"message":"Success","record":[{"adminrule_idadmin":"a",)"
      R"("adminrule_rule":"x\ny"},{"adminrule_rule":"only rule"}],"time":"5µs"})");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Adminrule_idadmin, "a");
  EXPECT_EQ(groups[0].Adminrule_rule, "x\ny");
  EXPECT_EQ(groups[1].Adminrule_idadmin, "");
  EXPECT_EQ(groups[1].Adminrule_rule, "only rule");
  EXPECT_EQ(entities::encode(groups), R"([{"adminrule_idadmin":"a","adminrule_rule":"x\ny"},)"
                                      R"({"adminrule_idadmin":"","adminrule_rule":"only rule"}])");
}

// --- models against the database ----------------------------------------

const std::string kPrefix = "ut-" + std::to_string(::getpid()) + "-";

// Deletes the rows under kPrefix before and after each test. The process id in the prefix keeps
// runs side by side on one machine away from each other's rows.
class AdminDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::Allow()) return;
    teststore::Shared();
    Cleanup();
  }
  void TearDown() override {
    // TearDown runs even when SetUp returned early, so the deletion needs a check of its own.
    if (testdb::Allowed()) Cleanup();
  }
  static void Cleanup() {
    // kPrefix holds neither % nor _, which LIKE would take as wildcards, so just names that begin
    // with it match.
    const std::string like = kPrefix + "%";
    Ok(db::exec(pool(), "DELETE FROM tbl_admin WHERE username LIKE ?", {like}));
    Ok(db::exec(pool(), "DELETE FROM tbl_admingroup WHERE idadmin LIKE ?", {like}));
  }
};

std::string name(std::string_view suffix) { return kPrefix + std::string(suffix); }

// The server does the comparisons and answers "1" or "0": column 0 for the digest of "pw-1", 1 for
// that of the empty text, 5 for equal join and creation times. Columns 2 to 4 are group, name and
// status, 6 to 8 creator, updater and update time. The tests use these positions, so a change to
// the SELECT must be carried into them.
db::Row admin_row(const std::string& username) {
  auto rows = Ok(
      db::query(pool(),
                "SELECT password = MD5(?), password = MD5(''), idadmin, name, statuslogin,"
                " CAST(joindate AS CHAR) = CAST(createdateadmin AS CHAR), createadmin, updateadmin,"
                " CAST(updatedateadmin AS CHAR) FROM tbl_admin WHERE username = ?",
                {std::string_view("pw-1"), username}));
  EXPECT_EQ(rows.size(), 1u) << username;
  // EXPECT_EQ does not stop the test, so nine empty columns stand in for a missing row and keep
  // the callers' indexes in range.
  return rows.empty() ? db::Row(9) : rows[0];
}

// The second save sends another password, name and group; the name read afterwards must still be
// the first one, so a refused creation overwrites nothing. Both answers have status 200, and the
// message alone tells them apart.
TEST_F(AdminDb, CreateStoresDigestAndActiveStatusThenRefusesTheSameName) {
  const auto u = name("create");
  auto r = Ok(
      models::Save_adminHome(pool(), md5_digests(), "boss", u, "pw-1", "Name", "grp", "N", "New"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Succes");
  EXPECT_EQ(r.Record, "null");
  auto row = admin_row(u);
  EXPECT_EQ(row[0], "1");  // digest of the password, not the password
  EXPECT_EQ(row[2], "grp");
  EXPECT_EQ(row[3], "Name");
  EXPECT_EQ(row[4], "Y");  // whatever the request's status says
  EXPECT_EQ(row[5], "1");  // one moment for both stamps
  EXPECT_EQ(row[6], "boss");
  EXPECT_EQ(row[7], "");
  EXPECT_EQ(row[8], "0000-00-00 00:00:00");

  r = Ok(
      models::Save_adminHome(pool(), md5_digests(), "boss", u, "other", "Other", "g2", "Y", "New"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Duplicate Entry");
  EXPECT_EQ(admin_row(u)[3], "Name");

  // Empty password on creation: the digest of the empty text.
  const auto e = name("empty-pw");
  EXPECT_EQ(Ok(models::Save_adminHome(pool(), md5_digests(), "boss", e, "", "E", "grp", "Y", "New"))
                .Message,
            "Succes");
  EXPECT_EQ(admin_row(e)[1], "1");
}

// An empty password means "keep" in an update, whereas a creation digests it. The first update
// changes group, name and status while column 0 stays "1"; the second sends "pw-2" and turns it to
// "0".
TEST_F(AdminDb, UpdateKeepsOrReplacesTheDigest) {
  const auto u = name("update");
  ASSERT_EQ(
      Ok(models::Save_adminHome(pool(), md5_digests(), "boss", u, "pw-1", "A", "g1", "Y", "New"))
          .Message,
      "Succes");

  auto r =
      Ok(models::Save_adminHome(pool(), md5_digests(), "chief", u, "", "B", "g2", "N", "Edit"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Succes");
  auto row = admin_row(u);
  EXPECT_EQ(row[0], "1");  // kept
  EXPECT_EQ(row[2], "g2");
  EXPECT_EQ(row[3], "B");
  EXPECT_EQ(row[4], "N");
  EXPECT_EQ(row[7], "chief");
  EXPECT_NE(row[8], "0000-00-00 00:00:00");

  // "new" is not "New": an update, of an account that does not exist.
  r = Ok(models::Save_adminHome(pool(), md5_digests(), "chief", name("nobody"), "x", "B", "g2", "N",
                                "new"));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Message, "Failed");

  r = Ok(models::Save_adminHome(pool(), md5_digests(), "chief", u, "pw-2", "B", "g2", "Y", "Edit"));
  EXPECT_EQ(r.Message, "Succes");
  EXPECT_EQ(admin_row(u)[0], "0");
  EXPECT_EQ(Ok(db::query(pool(), "SELECT password = MD5('pw-2') FROM tbl_admin WHERE username = ?",
                         {u}))[0][0],
            "1");
}

// A value too long for its column must end in base::Abort, not be cut to fit. The search after the
// creation is by prefix and "x", so it would also find a shortened name, which a search for the
// full one would miss. After the refused update the old name "N" must still stand.
TEST_F(AdminDb, TooLongValuesAbortAndStoreNothing) {
  const std::string long_name = name(std::string(60, 'x'));
  EXPECT_THROW(Ok(models::Save_adminHome(pool(), md5_digests(), "boss", long_name, "p", "N", "g",
                                         "Y", "New")),
               base::Abort);
  EXPECT_TRUE(Ok(db::query(pool(), "SELECT 1 FROM tbl_admin WHERE username LIKE ?",
                           {std::string_view(kPrefix + "x%")}))
                  .empty());
  const auto u = name("long");
  ASSERT_EQ(Ok(models::Save_adminHome(pool(), md5_digests(), "boss", u, "p", "N", "g", "Y", "New"))
                .Message,
            "Succes");
  EXPECT_THROW(Ok(models::Save_adminHome(pool(), md5_digests(), "boss", u, "",
                                         std::string(200, 'n'), "g", "Y", "Edit")),
               base::Abort);
  EXPECT_EQ(admin_row(u)[3], "N");
}

// Eight threads create the same account at once: one must succeed and the other seven must be told
// "Duplicate Entry". An abort or a different answer is counted in other, which has to stay 0.
TEST_F(AdminDb, ConcurrentCreationsOfOneNameGiveOneAccount) {
  const auto u = name("race");
  std::atomic<int> created = 0, duplicates = 0, other = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Caught inside the thread, because an exception that leaves a thread's function ends the
      // whole program.
      try {
        const auto r =
            Ok(models::Save_adminHome(pool(), md5_digests(), "boss", u, "p", "N", "g", "Y", "New"));
        if (r.Status == 200 && r.Message == "Succes") {
          ++created;
        } else if (r.Status == 200 && r.Message == "Duplicate Entry") {
          ++duplicates;
        } else {
          ++other;
        }
      } catch (const base::Abort&) {
        ++other;
      }
    });
  }
  // The threads hold u and the counters by reference, so they are joined before the counts are
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(duplicates, 7);
  EXPECT_EQ(other, 0);
}

// The row is inserted directly to give it a fixed creation time and an updater without an update
// time.
TEST_F(AdminDb, DetailStampsAndEchoedName) {
  const auto u = name("detail");
  Ok(db::exec(pool(),
              "INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin, createadmin,"
              " createdateadmin, updateadmin) VALUES (?, '', 'g', 'Nm', 'Y', 'maker',"
              " '2024-05-06 07:08:09', 'fixer')",
              {u}));
  const std::string upper = kPrefix + "DETAIL";
  auto r = Ok(models::Fetch_adminDetail(pool(), upper));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Success");
  EXPECT_EQ(r.Listrule, "null");
  // Stored name differs in letter case only: the request's text comes back;
  // a set updater with an unset time keeps its comma and blank.
  EXPECT_EQ(r.Record,
            R"([{"admin_username":")" + upper +
                R"(","admin_nama":"Nm","admin_rule":"g","admin_status":"Y",)"
                R"("admin_create":"maker, 2024-05-06 07:08:09","admin_update":"fixer, "}])");

  // Now a zero creation time hides the creator "maker", and an empty updater hides the time
  // 2024-01-01. The two stamps follow different rules: an updater without a time was still shown
  // above as "fixer, ".
  Ok(db::exec(pool(),
              "UPDATE tbl_admin SET createdateadmin = '0000-00-00 00:00:00', updateadmin = '',"
              " updatedateadmin = '2024-01-01 00:00:00' WHERE username = ?",
              {u}));
  r = Ok(models::Fetch_adminDetail(pool(), u));
  EXPECT_NE(r.Record.find(R"("admin_create":"","admin_update":""})"), std::string::npos)
      << r.Record;

  r = Ok(models::Fetch_adminDetail(pool(), name("missing")));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Message, "Error");
  EXPECT_EQ(r.Record, "null");
  EXPECT_EQ(r.Listrule, "null");
}

// With false as the last argument a creation stores an empty text whatever it was sent, and an
// edit is needed to fill it. Saving the same text again gives 400, as does editing a group that
// does not exist, so the status does not tell these two apart.
TEST_F(AdminDb, RuleGroupCreateUpdateAndSameTextFails) {
  const auto g = name("grp");
  auto r = Ok(models::Save_adminrule(pool(), "boss", g, "rules sent on creation", "New", false));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Succes");
  EXPECT_EQ(Ok(db::query(pool(), "SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = ?",
                         {g}))[0][0],
            "");
  EXPECT_EQ(Ok(models::Save_adminrule(pool(), "boss", g, "x", "New", false)).Message,
            "Duplicate Entry");

  r = Ok(models::Save_adminrule(pool(), "boss", g, "a,b,c", "Edit", false));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Succes");
  r = Ok(models::Save_adminrule(pool(), "boss", g, "a,b,c", "Edit", false));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Message, "Failed");
  // In lower case "new" is an update here too: a creation would meet the existing group and answer
  // "Duplicate Entry". The empty text replaces "a,b,c", so it counts as a change.
  EXPECT_EQ(Ok(models::Save_adminrule(pool(), "boss", g, "", "new", false)).Message, "Succes");
  EXPECT_EQ(Ok(db::query(pool(), "SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = ?",
                         {g}))[0][0],
            "");
  EXPECT_EQ(Ok(models::Save_adminrule(pool(), "boss", name("nogroup"), "z", "Edit", false)).Status,
            400);

  // Under enforce a creation keeps the text it is sent.
  const auto kept = name("kept");
  EXPECT_EQ(Ok(models::Save_adminrule(pool(), "boss", kept, "day", "New", true)).Message, "Succes");
  EXPECT_EQ(Ok(db::query(pool(), "SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = ?",
                         {kept}))[0][0],
            "day");
}

}  // namespace
