// The draw results' shared pieces: reading a cached list back, and (with a
// real MariaDB: DB_HOST, DB_PORT, DB_USER, DB_PASS, DB_NAME, schema applied)
// the stamps of the list, a prize entry naming no column and registrations
// racing for one date. The database tests empty the draw tables they use, so
// they refuse a database whose name does not mark it as a test one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.hpp"
#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"
#include "models/draw-model.hpp"
#include "store/db.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"
#include "test_store.hpp"
#include "web/body.hpp"

namespace {

using teststore::Ok;

using teststore::cache;
using teststore::pool;

using entities::kDay;
using entities::kNight;

// One cached text and what must come out of it. Comparing the records as encoded text covers key
// order, defaults and escaping in one string.
struct Case {
  const char* name;
  std::string text;
  std::string message;
  std::string record;  // the rebuilt list, encoded again
};

// Text that is not one whole JSON object gives nothing at all: the cut-short case loses even its
// message m. A whole object with a wrongly typed part loses only that part: a record that is no
// list still leaves the message m. Within a list each element yields a record, so 7 and "x" become
// blank ones, and the id 99999999999999999999, too large for int64, becomes 0.
TEST(CachedDraws, ReadFieldByField) {
  const Case
      cases[] =
          {
              {"a full element",
               R"({"status":200,"message":"Success","record":[{"vexoday_id":241,"vexoday_date":"2024-01-02","vexoday_prize1":"0123","vexoday_prize2":"x\"y","vexoday_prize3":"","vexoday_create":"a, 2024-01-01 10:00:00","vexoday_update":""}],"time":"1ms"})",
               "Success",
               R"([{"vexoday_id":241,"vexoday_date":"2024-01-02","vexoday_prize1":"0123","vexoday_prize2":"x\"y","vexoday_prize3":"","vexoday_create":"a, 2024-01-01 10:00:00","vexoday_update":""}])"},
              {"keys in another order, escapes decoded and written again",
               R"({"record":[{"vexoday_prize1":"\u003cb\u003e","vexoday_id":7}],"message":"M\u00e9"})",
               "M\xC3\xA9",
               R"([{"vexoday_id":7,"vexoday_date":"","vexoday_prize1":"\u003cb\u003e","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""}])"},
              {"wrong types give 0 and empty text; nothing carries over",
               R"({"message":5,"record":[{"vexoday_id":"12","vexoday_date":3},{"vexoday_id":1.5},{"vexoday_id":99999999999999999999},{"vexoday_id":true,"vexoday_prize3":null},{},7,"x"]})",
               "",
               R"([{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":0,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""}])"},
              {"the int64 limits stay whole",
               R"({"record":[{"vexoday_id":-9223372036854775808},{"vexoday_id":9223372036854775807}]})",
               "", R"([{"vexoday_id":-9223372036854775808,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""},{"vexoday_id":9223372036854775807,"vexoday_date":"","vexoday_prize1":"","vexoday_prize2":"","vexoday_prize3":"","vexoday_create":"","vexoday_update":""}])"},
              {"record null",
               R"({"status":200,"message":"Data Not Found","record":null,"time":"1s"})",
               "Data Not Found", "null"},
              {"record not a list", R"({"message":"m","record":{"vexoday_id":1}})", "m", "null"},
              {"record missing", R"({"message":"m"})", "m", "null"},
              {"empty text", "", "", "null"},
              {"not JSON", "Success", "", "null"},
              {"a list at the top", R"([{"vexoday_id":1}])", "", "null"},
              {"cut short", R"({"message":"m","record":[{"vexoday_id":1},{"vexoday_id")", "",
               "null"},
              {"text after the object", R"({"message":"m","record":[{"vexoday_id":1}]} x)", "",
               "null"},
          };
  for (const auto& c : cases) {
    const auto got = entities::read_draws_cache(kDay, c.text);
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(entities::encode(kDay, got.records), c.record) << c.name;
  }
}

TEST(CachedDraws, EachDrawReadsOnlyItsOwnKeys) {
  const std::string day = R"({"message":"m","record":[{"vexoday_id":5,"vexoday_date":"d"}]})";
  // The night reader finds none of its own keys in a day element. The element still counts, so the
  // list has one record, with id 0 and an empty date instead of 5 and d.
  const auto night = entities::read_draws_cache(kNight, day);
  ASSERT_EQ(night.records.size(), 1u);
  EXPECT_EQ(night.records[0].Id, 0);
  EXPECT_EQ(night.records[0].Date, "");
  // Records hold no key names: the one read as a day draw is written with night keys, because the
  // draw passed to encode picks them.
  EXPECT_EQ(
      entities::encode(kNight, entities::read_draws_cache(kDay, day).records),
      R"([{"vexonight_id":5,"vexonight_date":"d","vexonight_prize1":"","vexonight_prize2":"",)"
      R"("vexonight_prize3":"","vexonight_create":"","vexonight_update":""}])");
}

TEST(DrawDate, OnlyCalendarDaysWrittenYearMonthDay) {
  for (const char* good : {"2024-01-01", "2024-02-29", "2000-02-29", "2023-12-31", "0001-01-01",
                           "9999-12-31", "2021-04-30"}) {
    EXPECT_TRUE(entities::IsDrawDate(good)) << good;
  }
  // As a multiple of 100, 1900 has no 29 February, while 2000, a multiple of 400, does. Year 0 is
  // refused though 0001 passes. Entries such as +024-01-01 and 2024--1-01 have the right length,
  // and a lenient number reader would take their signs, so they pin that every place must hold a
  // digit.
  for (const char* bad : {"hello",
                          "2024-02-30",
                          "2023-02-29",
                          "1900-02-29",
                          "2021-04-31",
                          "2024-13-01",
                          "2024-00-10",
                          "2024-01-00",
                          "0000-00-00",
                          "0000-01-01",
                          "2024-1-2",
                          "20240102",
                          "2024/01/02",
                          "24-01-02",
                          "2024-01-01 ",
                          " 2024-01-01",
                          "2024-01-01 10:00:00",
                          "10000-01-01",
                          "2024-01-0a",
                          "+024-01-01",
                          "2024--1-01",
                          ""}) {
    EXPECT_FALSE(entities::IsDrawDate(bad)) << bad;
  }
  // A registration's date is checked with its other rules, under its field name.
  entities::DrawSave req{.Sdata = "", .Page = "p", .Idrecord = 0, .Tanggal = "2024-02-30"};
  // Sdata is empty and Tanggal is no real day, so these two are reported, in that order; the
  // Idrecord of 0 is not a failure.
  const auto fields = entities::fields(req);
  EXPECT_EQ(web::failed_fields(fields), (std::vector<std::string_view>{"Sdata", "Tanggal"}));
}

// The word must stand alone and in lower case: test is accepted between underscores, hyphens or
// the ends of the name, while latest, contest_db and vexo4d_tests merely contain its letters.
TEST(TestDatabaseGuard, OnlyNamesHoldingTheWordTest) {
  for (const char* name : {"vexo4d_test", "test_vexo4d", "test", "ci-test-2", "a_test_b"}) {
    EXPECT_TRUE(testdb::IsTestName(name)) << name;
  }
  for (const char* name :
       {"vexo4d", "latest", "vexo4d_tests", "testing", "contest_db", "", "TEST"}) {
    EXPECT_FALSE(testdb::IsTestName(name)) << name;
  }
}

// Both draw tables are emptied before and after a test, so exact row counts can be asserted and
// rows left by a broken run do not matter. Both hooks ask the guard before sending any statement.
class DrawsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::Allow()) return;
    teststore::Shared();
    Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_day"));
    Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_night"));
  }
  void TearDown() override {
    if (!testdb::Allowed()) return;
    Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_day"));
    Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_night"));
  }
};

// Rows 1 and 3 each lack the name in one stamp and the time in the other. No name gives an empty
// stamp even when a time is set, as in row 1's create; a name without a time keeps the separator,
// as in its update, "bob, ". The newest date comes first, giving ids 2, 1, 3, an order that
// neither the ids nor the inserts would produce.
TEST_F(DrawsDb, ListStampsNameWhoThenWhen) {
  Ok(db::exec(
      pool(),
      "INSERT INTO tbl_trx_vexo4d_night (id_vexo4dnight, date_vexo4dnight, create_vexo4dnight,"
      " createdate_vexo4dnight, update_vexo4dnight, updatedate_vexo4dnight) VALUES"
      " (1, '2024-01-01', '', '2024-01-01 10:00:00', 'bob', NULL),"
      " (2, '2024-01-02', 'ann', '2024-01-02 09:08:07', 'bob', '2024-01-03 01:02:03'),"
      " (3, '2023-12-31', 'ann', NULL, '', '2024-01-03 01:02:03')"));
  const auto r = Ok(models::FetchDraws(pool(), entities::kNight));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Message, "Success");
  EXPECT_EQ(
      r.Record,
      R"([{"vexonight_id":2,"vexonight_date":"2024-01-02","vexonight_prize1":"","vexonight_prize2":"","vexonight_prize3":"","vexonight_create":"ann, 2024-01-02 09:08:07","vexonight_update":"bob, 2024-01-03 01:02:03"},)"
      R"({"vexonight_id":1,"vexonight_date":"2024-01-01","vexonight_prize1":"","vexonight_prize2":"","vexonight_prize3":"","vexonight_create":"","vexonight_update":"bob, "},)"
      R"({"vexonight_id":3,"vexonight_date":"2023-12-31","vexonight_prize1":"","vexonight_prize2":"","vexonight_prize3":"","vexonight_create":"ann, ","vexonight_update":""}])");
  // The day table is its own.
  EXPECT_EQ(Ok(models::FetchDraws(pool(), kDay)).Message, "Data Not Found");
  EXPECT_EQ(Ok(models::FetchDraws(pool(), kDay)).Record, "null");
}

TEST_F(DrawsDb, PrizeEntryWithoutColumnIsRefusedBeforeAnyStatement) {
  Ok(db::exec(
      pool(),
      "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday, prize1_vexo4dday) VALUES (1, "
      "'2024-01-01', 'keep')"));
  // The server numbers its connections, so reading the same id again below shows that the three
  // refusals did not cost the link.
  const auto link = db::text(Ok(db::query(pool(), "SELECT CONNECTION_ID()")).at(0), 0);
  // Three wrong columns: what PrizeColumn returns for Prize1, the night table's column, and a
  // fragment that begins with a real day column. Followed by an equals sign, the last would set
  // both prize1 and prize2, so matching just the start of a name would not be enough.
  for (std::string_view column :
       {entities::PrizeColumn(kDay, "Prize1"), std::string_view("prize1_vexo4dnight"),
        std::string_view("prize1_vexo4dday = 1, prize2_vexo4dday")}) {
    const auto out = models::SaveDrawPrize(pool(), kDay, "ann", column, "1234", "Edit", 1);
    ASSERT_FALSE(out.ok()) << column;
    EXPECT_EQ(out.fault().kind, store::Fault::Kind::refused);
    EXPECT_EQ(out.fault().text, "prize: the type names none of the draw's prize columns");
  }
  // No statement reached the server, so the link was never broken.
  EXPECT_EQ(db::text(Ok(db::query(pool(), "SELECT CONNECTION_ID()")).at(0), 0), link);
  // The inserted row names no updater, so an empty text here shows that no edit by ann was
  // stamped, just as keep shows that the prize was not overwritten.
  const auto rows =
      Ok(db::query(pool(), "SELECT prize1_vexo4dday, update_vexo4dday FROM tbl_trx_vexo4d_day"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::text(rows[0], 0), "keep");
  EXPECT_EQ(db::text(rows[0], 1), "");
}

TEST_F(DrawsDb, RacingRegistrationsOfOneDateWriteOneRow) {
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only the slot of its own index, so the
  // vectors are never reallocated and need no lock.
  std::vector<std::string> messages(kThreads);
  std::vector<std::int64_t> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it; the vectors are captured by reference and
    // outlive the threads, which are joined below before anything is read.
    threads.emplace_back([&, i] {
      const auto r = Ok(models::SaveDrawDate(pool(), kDay, "ann", "2030-05-05", "New", 0));
      messages[i] = r.Message;
      statuses[i] = r.Status;
    });
  }
  for (auto& t : threads) t.join();
  int saved = 0;
  for (int i = 0; i < kThreads; ++i) {
    // Losing the race is an ordinary answer with status 200 as well, so only the message tells the
    // outcomes apart.
    EXPECT_EQ(statuses[i], 200) << messages[i];
    if (messages[i] == "Succes") {
      ++saved;
    } else {
      EXPECT_EQ(messages[i], "Duplicate Entry");
    }
  }
  // One of the eight is saved and seven are duplicates; the rows are counted too, since messages
  // alone would not reveal a second row.
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(Ok(db::query(pool(), "SELECT idvexo4dday FROM tbl_trx_vexo4d_day")).size(), 1u);
}

}  // namespace
