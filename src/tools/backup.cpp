// Backup and restore through mariadb-dump and mariadb, run as child
// processes with their arguments as a vector; the database password reaches
// them through their environment (MYSQL_PWD), never a command line.
#include "tools/backup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/child.hpp"
#include "models/backup-model.hpp"
#include "models/cached-lists.hpp"
#include "models/history-model.hpp"
#include "models/schema-model.hpp"
#include "store/redis.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr int kRefused = 1;
// Both commands return this only when open_store gives them no store. Other failures they detect
// end in kRefused, through refuse() or, for an unproven restore, directly.
constexpr int kUsage = 2;
constexpr std::string_view kDumpFile = "database.sql";
constexpr std::string_view kManifestFile = "manifest.json";

// Prints the reason and hands back the exit status, so a caller can report and leave in one return
// statement. It cleans nothing up: Backup calls drop() first once it has a folder.
int refuse(std::string_view why) {
  std::cerr << "vexo4d-admin: " << why << '\n';
  return kRefused;
}

// A fault found while the settings were read wins: Open is then not tried, and that fault is the
// one printed. The message is written here, so a caller that gets null adds no text and just
// returns kUsage.
std::unique_ptr<store::Runtime> open_store(const store::Settings& settings,
                                           const std::string& settings_fault) {
  std::string fault = settings_fault;
  if (fault.empty()) {
    store::Opened opened = store::Open(settings);
    if (opened.store) return std::move(opened.store);
    fault = std::move(opened.fault);
  }
  std::cerr << "fatal error: " << fault << '\n';
  return nullptr;
}

// The options that reach the database the server's settings name; a client
// reads no option file, so nothing but these settings decides where it goes.
std::vector<std::string> client_args(std::string program, const db::Settings& db) {
  // The MariaDB clients accept --no-defaults only as the first option, so it must stay directly
  // after the program name.
  std::vector<std::string> args{std::move(program), "--no-defaults"};
  // An empty host or user is left out rather than passed as an empty option, which leaves the
  // choice to the client's own default. The port is passed in either case.
  if (!db.host.empty()) args.push_back("--host=" + db.host);
  args.push_back("--port=" + std::to_string(db.port));
  if (!db.user.empty()) args.push_back("--user=" + db.user);
  args.push_back("--default-character-set=utf8mb4");
  return args;
}

std::vector<std::pair<std::string, std::string>> client_env(const db::Settings& db) {
  return {{"MYSQL_PWD", db.pass}};
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would return a buffer shared by the whole
  // process.
  gmtime_r(&now, &tm);
  char text[32];
  // A four-digit year gives 20 characters and the closing NUL, well within the 32 bytes.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Writes `text` to `path` (mode 600) and makes it reach the disk.
bool write_file(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // The stream buffers what it is given, so a full disk may show only at the flush. That is why
    // the state is tested after it and not straight after the insertion.
    out.flush();
    if (!out) return false;
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return true;
}

// Lists the counts in the map's key order: {a: 3, b: 1} becomes "a: 3, b: 1". Restore shows this
// to the operator when the target database is not empty.
std::string rows_text(const std::map<std::string, std::int64_t>& rows) {
  std::string out;
  for (const auto& [table, n] : rows) {
    if (!out.empty()) out += ", ";
    out += table + ": " + std::to_string(n);
  }
  return out;
}

}  // namespace

// Dumps first, then reads the dump file back for the manifest's row counts, schema version and
// head. Taking them from the live database instead could make them disagree with the dump, since
// saves go on after the snapshot. From open_store onwards, each return that reports a failure
// calls drop() first.
int Backup(const store::Settings& settings, const std::string& settings_fault,
           const std::string& dir) {
  // The folder: new (made readable by its owner only) or empty.
  std::error_code ec;
  const fs::path folder(dir);
  // Remembers whether this run created the folder, so that drop() leaves a folder the operator had
  // already made.
  bool made = false;
  if (fs::exists(folder, ec)) {
    if (!fs::is_directory(folder, ec)) return refuse(dir + " exists and is not a folder");
    // Because the folder must start empty, the two file names drop() removes cannot belong to an
    // earlier backup.
    if (!fs::is_empty(folder, ec)) return refuse(dir + " is not empty: give a new or empty folder");
  } else {
    if (!fs::create_directories(folder, ec)) {
      return refuse("cannot make " + dir + ": " + ec.message());
    }
    fs::permissions(folder, fs::perms::owner_all, ec);
    made = true;
  }
  // The files go first, because fs::remove deletes a directory only when it is empty. Passing ec
  // keeps a file that was never written from raising an error; it also overwrites ec, so an
  // earlier message must be read before this runs.
  const auto drop = [&] {
    fs::remove(folder / kDumpFile, ec);
    fs::remove(folder / kManifestFile, ec);
    if (made) fs::remove(folder, ec);
  };

  const auto store = open_store(settings, settings_fault);
  if (!store) {
    drop();
    return kUsage;
  }
  // With the binary log on, the dump notes where it stood at the snapshot:
  // the point from which a replay brings the restored database forward.
  const auto log_bin = db::query(*store->database, "SELECT @@log_bin");
  if (!log_bin) {
    drop();
    return refuse("database: " + log_bin.fault().text);
  }
  // A cell may be null, so it is tested before it is dereferenced. No row, a null or a value other
  // than "1" counts as the binary log being off.
  const bool binlog = !log_bin->empty() && log_bin->front()[0] && *log_bin->front()[0] == "1";

  const db::Settings& db = settings.database;
  // One transaction's snapshot (InnoDB) for every table, read without locking
  // out the saves that go on meanwhile; one INSERT per row, so that the
  // manifest's counts and head are read from the dump itself.
  base::ChildRun dump{.argv = client_args("mariadb-dump", db),
                      .env = client_env(db),
                      .stdin_path = {},
                      .stdout_path = (folder / kDumpFile).string()};
  // With --tz-utc the TIMESTAMP values are dumped in UTC, so they keep their instant when loaded
  // on a server in another time zone.
  for (const char* option :
       {"--single-transaction", "--skip-extended-insert", "--skip-add-locks", "--tz-utc"}) {
    dump.argv.emplace_back(option);
  }
  // The value 2 writes the log position as an SQL comment, so loading the dump does not execute
  // it. The option is added only with the log on, because the dump tool fails when asked for a
  // position that does not exist.
  if (binlog) dump.argv.emplace_back("--master-data=2");
  // A bare database name, without --databases, keeps CREATE DATABASE and USE out of the dump. This
  // lets Restore load it into a database with a different name.
  dump.argv.push_back(db.name);
  // Read before the child starts, so the manifest's time is never later than the snapshot through
  // the dump's own running time.
  const std::string taken_at = utc_now();
  std::string error;
  const auto status = base::RunChild(dump, error);
  // An empty status means there is no exit status to report, and `error` holds the reason. A
  // status other than 0 is the dump tool's own failure.
  if (!status || *status != 0) {
    drop();
    return refuse(status
                      ? "mariadb-dump failed (status " + std::to_string(*status) + "); nothing kept"
                      : error);
  }

  std::ifstream in(folder / kDumpFile, std::ios::binary);
  const models::DumpFacts facts = models::ReadDump(in);
  // Without end of file the read stopped early and the counts would cover only part of the dump,
  // so that is refused just like a dump without tables.
  if (!in.eof() || facts.rows.empty()) {
    drop();
    return refuse("the dump of database \"" + db.name + "\" holds no table; nothing kept");
  }
  // Restore checks the history against this head, so a backup without one could not be proven
  // later. The manifest below also dereferences it.
  if (!facts.head) {
    drop();
    return refuse("the dump holds no history head (tbl_history_head): is the schema migrated?");
  }
  const auto digest = models::DigestFile((folder / kDumpFile).string());
  if (!digest) {
    drop();
    return refuse("cannot read back " + (folder / kDumpFile).string());
  }
  models::Manifest manifest{.taken_at = taken_at,
                            .database = db.name,
                            .schema_version = facts.schema_version,
                            .head = *facts.head,
                            .rows = facts.rows,
                            .binlog = facts.binlog,
                            .files = {{std::string(kDumpFile), *digest}}};
  // The manifest is written last, once the dump is complete and its digest known. A run cut short
  // before this point leaves a folder that Restore refuses, since it starts from the manifest.
  if (!write_file(folder / kManifestFile, models::ManifestText(manifest))) {
    drop();
    return refuse("cannot write " + (folder / kManifestFile).string());
  }
  std::int64_t rows = 0;
  for (const auto& [table, n] : facts.rows) rows += n;
  std::cout << "backup written to " << dir << ": " << kDumpFile << " (" << digest->bytes
            << " bytes, " << facts.rows.size() << " tables, " << rows << " rows, schema version "
            << facts.schema_version << ", head " << *facts.head << ") and " << kManifestFile
            << '\n';
  return 0;
}

// Every check of the files, the schema version and the target database comes before the load.
// After it nothing is rolled back: differences are collected in `faults` and reported together,
// and the loaded data stays even when the result is kRefused.
int Restore(const store::Settings& settings, const std::string& settings_fault,
            const std::string& dir,
            const std::optional<std::pair<std::int64_t, std::string>>& expect) {
  const fs::path folder(dir);
  std::string text;
  {
    std::ifstream in(folder / kManifestFile, std::ios::binary);
    if (!in) return refuse("cannot read " + (folder / kManifestFile).string());
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  std::string why;
  const auto manifest = models::ReadManifest(text, why);
  if (!manifest) return refuse((folder / kManifestFile).string() + " cannot be read: " + why);
  // The loop below checks only the files the manifest names. Without this test a manifest that
  // omits the dump would let it be loaded unchecked.
  if (!manifest->files.contains(std::string(kDumpFile))) {
    return refuse("the manifest names no " + std::string(kDumpFile));
  }
  // Every file as the backup wrote it, before anything is touched.
  for (const auto& [name, want] : manifest->files) {
    const auto got = models::DigestFile((folder / name).string());
    if (!got) return refuse(name + " is missing or unreadable: nothing restored");
    if (got->sha256 != want.sha256 || got->bytes != want.bytes) {
      return refuse(name + " differs from the manifest (SHA-256 " + got->sha256 + ", " +
                    std::to_string(got->bytes) + " bytes; the manifest says " + want.sha256 + ", " +
                    std::to_string(want.bytes) + "): nothing restored");
    }
  }
  // Only a newer schema is refused. If this program needs version 10, a backup at 12 stops here,
  // while one at 9 is loaded and ends with the hint to migrate.
  if (manifest->schema_version > models::SchemaVersionNeeded()) {
    return refuse("the backup's schema is at version " + std::to_string(manifest->schema_version) +
                  ", newer than this program knows (" +
                  std::to_string(models::SchemaVersionNeeded()) +
                  "): restore it with the program that took it");
  }

  const auto store = open_store(settings, settings_fault);
  if (!store) return kUsage;
  const db::Settings& db = settings.database;
  // This must come before the load: a dump made with the tool's defaults drops each table before
  // creating it, so it would replace tables already there.
  const auto held = models::RowsHeld(*store->database);
  if (!held) return refuse("database: " + held.fault().text);
  if (!held->empty()) {
    return refuse("database \"" + db.name + "\" already holds rows (" + rows_text(*held) +
                  "): nothing restored. Restore into an empty database: as the database's "
                  "administrator, DROP DATABASE `" +
                  db.name + "`; CREATE DATABASE `" + db.name +
                  "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; (or create another and "
                  "name it in DB_NAME), then run the restore again");
  }

  base::ChildRun load{.argv = client_args("mariadb", db),
                      .env = client_env(db),
                      .stdin_path = (folder / kDumpFile).string(),
                      .stdout_path = {}};
  load.argv.push_back(db.name);
  std::string error;
  const auto status = base::RunChild(load, error);
  if (!status) return refuse(error);
  if (*status != 0)
    return refuse("mariadb failed to load the dump (status " + std::to_string(*status) +
                  "): the database is not restored");
  // The servers' cached lists may be those of the database that was there
  // before: they go, with new generations.
  models::DrawRuns no_runs;  // none runs in this process
  // Done after the load, so that lists cached while it ran go too, and before the proof, because
  // the data has changed whether or not the proof succeeds.
  models::CachedLists(*store->cache, no_runs).ForgetAll();

  // The proof: the rows and the history are those the manifest describes.
  std::vector<std::string> faults;
  // The names come from the manifest, so a table it lists but the database lacks is noticed.
  std::vector<std::string> tables;
  for (const auto& [table, n] : manifest->rows) tables.push_back(table);
  const auto restored = models::ReadRestored(*store->database, tables);
  if (!restored) return refuse("database: " + restored.fault().text);
  for (const auto& [table, want] : manifest->rows) {
    // ReadRestored must return an entry for each name it was given, or at() throws. A negative
    // count stands for a missing table, which keeps it apart from an empty one with 0 rows.
    const std::int64_t got = restored->rows.at(table);
    if (got != want) {
      faults.push_back(table + ": " +
                       (got < 0 ? std::string("missing") : std::to_string(got) + " rows") +
                       ", the manifest says " + std::to_string(want));
    }
  }
  if (restored->schema_version != manifest->schema_version) {
    faults.push_back("schema version " + std::to_string(restored->schema_version) +
                     ", the manifest says " + std::to_string(manifest->schema_version));
  }
  // The head reads as sequence, colon, hash: "42:ab12" gives 42 and "ab12". Without a colon the
  // sequence stays -1 and the hash is empty.
  const auto colon = manifest->head.find(':');
  std::int64_t head_seq = -1;
  if (colon != std::string::npos) {
    head_seq = std::strtoll(manifest->head.substr(0, colon).c_str(), nullptr, 10);
  }
  const std::string head_hash = colon == std::string::npos ? "" : manifest->head.substr(colon + 1);
  // The first pass checks the history at the manifest's head, the second at the head the caller
  // gave. Without `expect` the second pair merely repeats the first, and the break at the end of
  // the loop skips it.
  for (const auto& [seq, hash] :
       {std::pair{head_seq, head_hash}, expect.value_or(std::pair{head_seq, head_hash})}) {
    const auto audit = models::VerifyHistory(*store->database, seq, hash);
    if (!audit) return refuse("database: " + audit.fault().text);
    for (const auto& fault : audit->faults) {
      // Both passes read the same database and can meet the same fault, so each text is kept once
      // and the total printed below is not inflated.
      if (std::find(faults.begin(), faults.end(), fault) == faults.end()) faults.push_back(fault);
    }
    if (audit->head != manifest->head) {
      const std::string fault = "head: the restored history ends at " + audit->head +
                                ", the manifest says " + manifest->head;
      if (std::find(faults.begin(), faults.end(), fault) == faults.end()) faults.push_back(fault);
    }
    if (!expect) break;
  }
  if (!faults.empty()) {
    for (const auto& fault : faults) std::cout << fault << '\n';
    std::cout << "restored, not proven: " << faults.size() << " faults against the manifest of "
              << manifest->taken_at << '\n';
    return kRefused;
  }
  std::int64_t rows = 0;
  for (const auto& [table, n] : manifest->rows) rows += n;
  std::cout << "restored " << dir << " into database \"" << db.name << "\": " << rows << " rows in "
            << manifest->rows.size() << " tables as the manifest counts, history "
            << "intact to head " << manifest->head
            << (expect ? " (and holds " + std::to_string(expect->first) + ":" + expect->second + ")"
                       : std::string())
            << ", taken " << manifest->taken_at << '\n';
  // An older schema still returns 0, because the restored data matches its manifest; migrating is
  // a separate step.
  if (manifest->schema_version < models::SchemaVersionNeeded()) {
    std::cout << "its schema is at version " << manifest->schema_version << "; this program needs "
              << models::SchemaVersionNeeded() << ": run vexo4d-admin migrate\n";
  }
  return 0;
}

}  // namespace tools
