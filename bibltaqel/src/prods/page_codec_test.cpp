/*
 * Checks the keyed database through the bytes it leaves on disk. Each test builds a database in a
 * `KeyedDb` fixture, writes rows of recognisable secret texts, and then either scans the database,
 * WAL and journal files for those texts or inspects byte ranges at the offsets of the sealed page
 * layout. Crash cases fork a child that ends with `_exit`, so SQLite never closes its files and
 * the parent must recover what the child left behind. Every connection is opened through
 * `open_database` with a key text, and `KeyedDb::open` closes any earlier connection first.
 */
#include "prods/lib_taqprods.h"
#include "prods/page_codec.h"
#include "prods/prods_schema.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace taq::prods;

namespace {

// Key used by every keyed open unless a case passes another one.
constexpr const char* kKey = "chave da base";
// The size checks later in the file (WAL over 4096 bytes, journal and WAL over eight pages) depend
// on this many rows filling the table and its index.
constexpr int kRows = 400;

// A missing file reads as an empty string, so scanning a WAL or journal that does not exist finds
// nothing.
std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening with in|out changes one byte in place without truncating; the file must already exist.
void put_byte(const std::string& path, std::size_t at, char value)
{
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(at));
    io.put(value);
}

// Gives each row a distinct text of fixed width; four digits cover every i below kRows, and the
// buffer easily holds the result.
std::string secret(int i)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "CARTAO-%04d-4111111111111111-SEGREDO", i);
    return buf;
}

// The texts of rows that appear in clear in a file (or a piece of one).
std::vector<std::string> texts_in_clear(const std::string& path)
{
    const std::string bytes = file_bytes(path);
    std::vector<std::string> found;
    for (int i = 0; i < kRows; ++i)
        if (bytes.find(secret(i)) != std::string::npos) found.push_back(secret(i));
    if (found.empty() && bytes.find("SEGREDO") != std::string::npos) found.push_back("SEGREDO");
    return found;
}

// Only the result code is kept; the error message is discarded.
int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Collects the first column of each row as text, with NULL shown as "NULL". SQLITE_DONE is
// reported as SQLITE_OK and a failed step as the extended code, which is how callers can tell
// SQLITE_IOERR_DATA apart. Rows read before a failure are still returned.
std::vector<std::string> rows(sqlite3* db, const char* sql, int* rc_out = nullptr)
{
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        if (rc != SQLITE_DONE) rc = sqlite3_extended_errcode(db);
    }
    sqlite3_finalize(s);
    if (rc_out) *rc_out = rc == SQLITE_DONE ? SQLITE_OK : rc;
    return out;
}

struct KeyedDb {
    testsupport::TempDir dir;
    // This works because dir is declared first, so it is initialised before path.
    std::string path = dir.file("chaves.db");
    sqlite3* db = nullptr;

    KeyedDb() { std::ofstream(path, std::ios::binary); }  // an empty file becomes a keyed database
    ~KeyedDb() { close(); }
    // Closing first means a reopen with another key never leaks the previous connection.
    int open(std::string_view key = kKey, std::string* error = nullptr)
    {
        close();
        return open_database(path, &db, error, 0, key);
    }
    void close()
    {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }
    // A table of kRows secret texts, indexed, committed.
    void fill(std::string_view key = kKey)
    {
        // ASSERT_* inside a helper returns only from fill, so tests keep running after a failed
        // fill. IF NOT EXISTS and INSERT OR REPLACE let fill run again on the same file.
        ASSERT_EQ(open(key), SQLITE_OK);
        ASSERT_EQ(exec(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, texto TEXT); "
                           "CREATE INDEX IF NOT EXISTS t_texto ON t(texto); BEGIN"),
                  SQLITE_OK);
        for (int i = 0; i < kRows; ++i)
            ASSERT_EQ(exec(db, "INSERT OR REPLACE INTO t VALUES (" + std::to_string(i) + ", '" + secret(i) + "')"),
                      SQLITE_OK);
        ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
    }
    std::size_t page_size() const
    {
        const std::string b = file_bytes(path);
        // The big-endian value at bytes 16-17 is the page size, with 1 standing for 65536; for
        // example bytes 0x10 0x00 give 4096.
        const std::size_t p = (static_cast<unsigned char>(b.at(16)) << 8) | static_cast<unsigned char>(b.at(17));
        return p == 1 ? 65536 : p;
    }
    std::vector<std::string> all_in_clear() const
    {
        std::vector<std::string> out;
        // The empty suffix scans the main file. Each hit is prefixed with its suffix, so a failure
        // shows which file leaked.
        for (const char* suffix : {"", "-wal", "-journal"})
            for (const std::string& t : texts_in_clear(path + suffix)) out.push_back(suffix + std::string(":") + t);
        return out;
    }
};

}  // namespace

TEST(KeyedDatabase, WrittenClosedAndReopenedWithItsKeyNeverInClear)
{
    {
        // The scan finds the rows of a database without a key.
        KeyedDb clear;
        // Control case: with an empty key the same scan must find every row in the WAL, which
        // proves the scanner would catch clear text.
        clear.fill("");
        EXPECT_EQ(texts_in_clear(clear.path + "-wal").size(), static_cast<std::size_t>(kRows));
    }
    KeyedDb k;
    k.fill();
    // While open the rows sit in the WAL; then in the database after a
    // checkpoint; the WAL keeps its frames until it is reset.
    EXPECT_GT(std::filesystem::file_size(k.path + "-wal"), 4096u);
    // The WAL holds frames but none of the texts.
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});
    ASSERT_EQ(exec(k.db, "PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});
    // Sorting and a temporary table of a keyed connection stay in memory.
    ASSERT_EQ(exec(k.db, "CREATE TEMP TABLE copia AS SELECT texto FROM t ORDER BY texto DESC"), SQLITE_OK);
    EXPECT_EQ(rows(k.db, "SELECT COUNT(*) FROM copia"), std::vector<std::string>{std::to_string(kRows)});
    k.close();
    // Closing the last connection checkpoints the WAL and removes it.
    EXPECT_FALSE(std::filesystem::exists(k.path + "-wal"));
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});

    // The header keeps page size and reserve readable; the format text is not.
    const std::string head = file_bytes(k.path).substr(0, 24);
    EXPECT_EQ(head.find("SQLite format 3"), std::string::npos);
    // Byte 20 is the reserved-bytes-per-page field of the header, one of the bytes left in clear.
    EXPECT_EQ(static_cast<unsigned char>(head[20]), kPageReserve);
    EXPECT_EQ(k.page_size() % 1024, 0u);

    ASSERT_EQ(k.open(), SQLITE_OK);
    EXPECT_EQ(rows(k.db, "SELECT texto FROM t WHERE id = 7"), std::vector<std::string>{secret(7)});
    EXPECT_EQ(rows(k.db, "SELECT COUNT(*) FROM t WHERE texto LIKE 'CARTAO-%'"),
              std::vector<std::string>{std::to_string(kRows)});
    EXPECT_EQ(rows(k.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // VACUUM rebuilds the file through a temporary database and stays keyed.
    ASSERT_EQ(exec(k.db, "VACUUM"), SQLITE_OK);
    k.close();
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});
    ASSERT_EQ(k.open(), SQLITE_OK);
    EXPECT_EQ(rows(k.db, "SELECT texto FROM t WHERE id = 399"), std::vector<std::string>{secret(399)});
}

// Both connections derive the same keys independently, so frames one writes the other can open.
TEST(KeyedDatabase, TwoConnectionsShareTheWal)
{
    KeyedDb k;
    k.fill();
    sqlite3* other = nullptr;
    ASSERT_EQ(open_database(k.path, &other, nullptr, 0, kKey), SQLITE_OK);
    ASSERT_EQ(exec(k.db, "UPDATE t SET texto = 'NOVO' WHERE id = 1"), SQLITE_OK);
    // The second connection reads the change from the shared WAL before any checkpoint.
    EXPECT_EQ(rows(other, "SELECT texto FROM t WHERE id = 1"), std::vector<std::string>{"NOVO"});
    sqlite3_close_v2(other);
}

TEST(KeyedDatabase, RollbackJournalPagesAreSealedAndPlayedBack)
{
    KeyedDb k;
    k.fill();
    // A persistent journal keeps the old page images after the commit.
    ASSERT_EQ(exec(k.db, "PRAGMA journal_mode = PERSIST"), SQLITE_OK);
    ASSERT_EQ(exec(k.db, "UPDATE t SET texto = 'X' || texto"), SQLITE_OK);
    // More than eight page images are kept in the journal, yet the scan still finds no text.
    EXPECT_GT(std::filesystem::file_size(k.path + "-journal"), 8 * k.page_size());
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});
    ASSERT_EQ(exec(k.db, "PRAGMA journal_mode = DELETE"), SQLITE_OK);
    k.close();

    // A writer dies in the middle of a transaction, its pages spilled into
    // the database: the next open rolls the journal back.
    const std::string before = file_bytes(k.path);
    // _exit skips every destructor and sqlite3_close, so the child's journal stays hot. The
    // cache_size of 10 makes SQLite spill changed pages into the database before the commit, which
    // the check at 310 confirms. Exit codes 1 and 2 show which step failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        if (open_database(k.path, &db, nullptr, 0, kKey) != SQLITE_OK) _exit(1);
        if (exec(db, "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 10; BEGIN; "
                     "UPDATE t SET texto = 'PERDIDO' || id; UPDATE t SET texto = 'PERDIDO'") != SQLITE_OK)
            _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(std::filesystem::exists(k.path + "-journal"));
    ASSERT_NE(file_bytes(k.path), before);
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});

    // This open plays the sealed journal back: the committed 'X' prefix survives and the child's
    // 'PERDIDO' updates disappear.
    ASSERT_EQ(k.open(), SQLITE_OK);
    EXPECT_EQ(rows(k.db, "SELECT COUNT(*) FROM t WHERE texto LIKE 'XCARTAO-%'"),
              std::vector<std::string>{std::to_string(kRows)});
    EXPECT_EQ(rows(k.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(KeyedDatabase, WalLeftByAWriterThatDiedIsRecovered)
{
    KeyedDb k;
    k.fill();
    k.close();
    // The writer commits into the WAL and dies without closing: the next
    // open rebuilds the WAL index from the sealed frames.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        if (open_database(k.path, &db, nullptr, 0, kKey) != SQLITE_OK) _exit(1);
        if (exec(db, "UPDATE t SET texto = 'NOVO-' || texto") != SQLITE_OK) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child's commit is only in the WAL, which is never checkpointed.
    ASSERT_GT(std::filesystem::file_size(k.path + "-wal"), 8 * k.page_size());
    EXPECT_EQ(k.all_in_clear(), std::vector<std::string>{});
    ASSERT_EQ(k.open(), SQLITE_OK);
    EXPECT_EQ(rows(k.db, "SELECT COUNT(*) FROM t WHERE texto LIKE 'NOVO-CARTAO-%'"),
              std::vector<std::string>{std::to_string(kRows)});
    EXPECT_EQ(rows(k.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // With another key the frames are refused, not replayed as garbage.
    k.close();
    // Frames sealed under the other key fail their tags, so the open reports SQLITE_NOTADB.
    EXPECT_EQ(k.open("outra chave"), SQLITE_NOTADB);
}

TEST(KeyedDatabase, AFileTheKeyDoesNotOpenIsRefused)
{
    struct Case {
        const char* name;
        bool keyed_file;      // made with kKey (else a clear product database)
        const char* key;      // given at the open
        int rc;
    };
    const Case cases[] = {
        {"wrong key", true, "outra chave", SQLITE_NOTADB},
        {"keyed file without key", true, "", SQLITE_NOTADB},
        {"clear database with a key", false, kKey, SQLITE_NOTADB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyedDb k;
        if (c.keyed_file) {
            k.fill();
            k.close();
        } else {
            std::string error;
            ASSERT_EQ(create_database(k.path, "brand 1 UM\n", &error), SQLITE_OK) << error;
        }
        std::string error;
        EXPECT_EQ(k.open(c.key, &error), c.rc);
        EXPECT_EQ(k.db, nullptr);
        // A refused open gives a message mentioning "key" when a key was given, and SQLite's own
        // text when none was.
        if (*c.key) EXPECT_NE(error.find("key"), std::string::npos) << error;
        else EXPECT_EQ(error, "file is not a database");
    }
    // Text that is no database at all.
    KeyedDb k;
    // 9000 bytes of 'x' have no valid page size in the header.
    std::ofstream(k.path, std::ios::binary) << std::string(9000, 'x');
    EXPECT_EQ(k.open(), SQLITE_NOTADB);
}

TEST(KeyedDatabase, AChangedOrCutPageFailsAndNothingElse)
{
    KeyedDb base;
    base.fill();
    base.close();
    // Every case starts from a fresh copy of these bytes and flips bit 0x10 of one byte. For
    // example, with p = 4096 the body is 4000 bytes, so "page 2 nonce" changes byte 4096 + 4000 +
    // 3 = 8099.
    const std::string good = file_bytes(base.path);
    const std::size_t p = base.page_size();
    const std::size_t body = p - kPageReserve;

    struct Case {
        const char* name;
        std::size_t at;   // byte changed (npos: the file is cut instead)
        bool open_fails;  // page 1 is read at the open
    };
    const Case cases[] = {
        {"page 1 data", 40, true},
        {"page 1 clear reserve byte", 20, true},
        {"page 2 data", p + 100, false},
        {"page 2 nonce", p + body + 3, false},
        {"page 2 tag", p + body + kNonceSize + 5, false},
        {"last page cut", std::string::npos, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyedDb k;
        {
            std::ofstream(k.path, std::ios::binary | std::ios::trunc) << good;
        }
        if (c.at == std::string::npos)
            std::filesystem::resize_file(k.path, good.size() - 100);
        else
            put_byte(k.path, c.at, static_cast<char>(good[c.at] ^ 0x10));
        std::string error;
        const int rc = k.open(kKey, &error);
        // Page 1 is read at the open, so damage there fails the open itself. Damage elsewhere only
        // fails the query that reads that page.
        if (c.open_fails) {
            EXPECT_EQ(rc, SQLITE_NOTADB) << error;
            continue;
        }
        ASSERT_EQ(rc, SQLITE_OK) << error;
        // Every page of the table and of its index is read.
        int table_rc = SQLITE_OK, index_rc = SQLITE_OK;
        std::vector<std::string> got = rows(k.db, "SELECT texto FROM t NOT INDEXED", &table_rc);
        const std::vector<std::string> by_index =
            rows(k.db, "SELECT texto FROM t INDEXED BY t_texto ORDER BY texto", &index_rc);
        got.insert(got.end(), by_index.begin(), by_index.end());
        // At least one of the two scans must reach the damaged page, and neither may fail in any
        // other way.
        EXPECT_TRUE(table_rc == SQLITE_IOERR_DATA || index_rc == SQLITE_IOERR_DATA) << table_rc << " " << index_rc;
        EXPECT_TRUE(table_rc == SQLITE_OK || table_rc == SQLITE_IOERR_DATA) << table_rc;
        EXPECT_TRUE(index_rc == SQLITE_OK || index_rc == SQLITE_IOERR_DATA) << index_rc;
        // A damaged page must never come back as rows: every row returned is a real text.
        for (const std::string& t : got) EXPECT_EQ(t.rfind("CARTAO-", 0), 0u) << "garbage returned: " << t;
    }
}

TEST(KeyedDatabase, EveryWriteOfAPageDrawsANewNonce)
{
    KeyedDb k;
    ASSERT_EQ(k.open(), SQLITE_OK);
    ASSERT_EQ(exec(k.db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('A')"), SQLITE_OK);
    const std::size_t p = [&] {
        // After the TRUNCATE checkpoint the database file holds page 1, so its header gives the
        // page size.
        EXPECT_EQ(exec(k.db, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        return k.page_size();
    }();
    auto nonce_of_page2 = [&] {
        EXPECT_EQ(exec(k.db, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        // Page 2's reserved area begins at 2p - kPageReserve, and the nonce is its first 16 bytes;
        // for p = 4096 that is offset 8096.
        return file_bytes(k.path).substr(2 * p - kPageReserve, kNonceSize);
    };
    const std::string first = nonce_of_page2();
    // The page changes, then comes back to the same content.
    ASSERT_EQ(exec(k.db, "UPDATE t SET x = 'B'"), SQLITE_OK);
    const std::string second = nonce_of_page2();
    ASSERT_EQ(exec(k.db, "UPDATE t SET x = 'A'"), SQLITE_OK);
    const std::string third = nonce_of_page2();
    EXPECT_NE(first, second);
    // The third write has the same content as the first but gets a different nonce, so nonces do
    // not follow the page's content.
    EXPECT_NE(first, third);
    EXPECT_NE(first, std::string(kNonceSize, '\0'));
    EXPECT_EQ(rows(k.db, "SELECT x FROM t"), std::vector<std::string>{"A"});
}

TEST(KeyedDatabase, NoOtherFileIsWrittenInClearThroughAKeyedConnection)
{
    KeyedDb k;
    k.fill();
    const std::string plain = k.dir.file("plain.db");
    const std::string attach = "ATTACH DATABASE '" + plain + "' AS outra";
    // Both targets would be files without keys, so both are refused and plain.db is left missing
    // or empty.
    EXPECT_NE(exec(k.db, attach), SQLITE_OK);
    EXPECT_NE(exec(k.db, "VACUUM INTO '" + plain + "'"), SQLITE_OK);
    EXPECT_TRUE(!std::filesystem::exists(plain) || std::filesystem::file_size(plain) == 0);
}

TEST(KeyedDatabase, ConnectionsOpenedFromManyThreadsEachGetTheirOwnKey)
{
    testsupport::TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const std::string path = dir.write("t" + std::to_string(t) + ".db", "");
        // Each thread has its own file and key text ("chave t"), so keys handed to one open must
        // never reach another thread's connection.
        threads.emplace_back([&failures, path, t] {
            auto key = [](int n) { return "chave " + std::to_string(n); };
            for (int round = 0; round < kRounds; ++round) {
                sqlite3* db = nullptr;
                if (open_database(path, &db, nullptr, 0, key(t)) != SQLITE_OK) {
                    ++failures;
                    return;
                }
                if (exec(db, "CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1)") != SQLITE_OK) ++failures;
                sqlite3_close_v2(db);
            }
            sqlite3* db = nullptr;
            // The neighbour's key must be refused, and the file must then reopen with its own key
            // holding exactly kRounds rows.
            if (open_database(path, &db, nullptr, 0, key((t + 1) % kThreads)) != SQLITE_NOTADB) ++failures;
            if (open_database(path, &db, nullptr, 0, key(t)) != SQLITE_OK) {
                ++failures;
                return;
            }
            if (rows(db, "SELECT COUNT(*) FROM t") != std::vector<std::string>{std::to_string(kRounds)}) ++failures;
            sqlite3_close_v2(db);
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
