/*
 * Exercises the qx::ini functions against real files in a per-test temporary directory: the
 * reading rules, size limits, integer parsing, damaged input, byte-exact writes and deletes,
 * refused writes, ownership and permissions, the path cache, and concurrent writers in threads and
 * forked processes. Most tests are tables of cases walked in a loop, with SCOPED_TRACE naming each
 * case in a failure message. Several cases are also checked against IniDocument::parse directly,
 * so the path-based functions and the document must agree. Tests that fork report through the
 * child's exit status, because gtest failures recorded in a child never reach the parent.
 */
#include "qx_inifile.h"

#include "qx_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

namespace {

using testsupport::TempDir;
namespace ini = qx::ini;

// A string literal with its embedded NUL bytes.
template <std::size_t N>
std::string bin(const char (&s)[N])
{
    // N counts the literal's closing NUL, so N - 1 keeps every byte, embedded NULs included:
    // bin("a\0b") is 3 bytes, while a std::string built from the pointer alone would stop at the
    // first NUL and hold 1.
    return std::string(s, N - 1);
}

// Fixture shared by every test: a fresh temporary directory plus helpers that change a file the
// way another program would.
class IniTest : public ::testing::Test {
protected:
    // Clearing the cache on both sides makes every test start by parsing from disk, so no cached
    // document outlives the test that made it.
    void SetUp() override { ini::clear_cache(); }
    void TearDown() override { ini::clear_cache(); }

    // Rewrites a file in place (same inode), as an editor or another program would.
    static void rewrite_in_place(const std::string& path, std::string_view bytes)
    {
        // Truncating and writing through the same path keeps the inode, unlike the rename of an
        // atomic writer; the temporary ofstream flushes and closes at the end of the statement.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static void set_mtime(const std::string& path, std::int64_t sec, std::int64_t nsec)
    {
        // The first timespec is the access time, left alone by UTIME_OMIT; the second sets the
        // modification time exactly, to the nanosecond, so a test can give a rewritten file the
        // stamp it had before.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
        // ASSERT_EQ in a helper returns only from the helper; the calling test goes on with the
        // failure recorded.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // As its uses below show, file() names a path in the directory, write() creates a file and
    // returns its path, and read() returns a file's bytes.
    TempDir dir;
};

// One file that holds every reading rule at once.
const std::string kSample =
    "; comment at the top\r\n"
    "orphan=above every section\r\n"
    "[Geral]\r\n"
    "  Chave1 =  valor com brancos no fim   \r\n"
    "CHAVE2=\"entre aspas\"\r\n"
    "chave2=segunda ocorrencia\r\n"
    "vazio=\r\n"
    "linha sem igual\r\n"
    ";comentada=1\r\n"
    "aspas_e_brancos=\"x\"  \r\n"
    "uma_aspa=\"\r\n"
    "igual=a=b\r\n"
    "\r\n"
    "[  Com Espacos  ]\n"
    "k = fim LF\n"
    "\tcom_tab\t=\tv\n"
    "cr_no_meio=a\rb\n"
    "[geral]\r\n"
    "Chave1=da secao repetida\r\n"
    "so_na_repetida=1\r\n"
    "[quebrada\r\n"
    "perdida=1\r\n"
    "[]\r\n"
    "sem_nome=1\r\n"
    "[Ultima]\r\n"
    "sem_fim=sem quebra de linha";

// Each case is asked twice: through get_string on the file and through find on a freshly parsed
// kSample. A std::nullopt case expects get_string to fall back to "<def>".
TEST_F(IniTest, ReadingRules)
{
    const std::string p = dir.write("sample.ini", kSample);
    const struct {
        std::string_view section, key;
        std::optional<std::string_view> value;
    } cases[] = {
        {"geral", "chave1", "valor com brancos no fim   "},   // leading blanks go, trailing stay
        {"GERAL", " CHAVE1 ", "valor com brancos no fim   "},  // case and outer blanks ignored
        {"Geral", "chave2", "entre aspas"},                   // first key wins; quotes removed
        {"geral", "vazio", ""},
        {"geral", "aspas_e_brancos", "x"},
        {"geral", "uma_aspa", "\""},
        {"geral", "igual", "a=b"},                            // split at the first '='
        {"geral", "linha sem igual", std::nullopt},
        {"geral", ";comentada", std::nullopt},
        {"geral", "comentada", std::nullopt},
        {"geral", "so_na_repetida", std::nullopt},            // first section wins, no merge
        {"com espacos", "K", "fim LF"},
        {"Com Espacos", "com_tab", "v"},
        {"com espacos", "cr_no_meio", "a\rb"},
        {"quebrada", "perdida", std::nullopt},                // damaged header: its keys are lost,
        {"geral", "perdida", std::nullopt},                   // not given to the section above
        {"", "sem_nome", std::nullopt},
        {"ultima", "sem_fim", "sem quebra de linha"},
        {"", "orphan", std::nullopt},
        {"nenhuma", "chave1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + std::string(c.key));
        // A size of 4096 is far above every value in kSample, so no case is cut by the size limit.
        const std::string got = ini::get_string(p, c.section, c.key, "<def>", 4096);
        EXPECT_EQ(got, c.value ? std::string(*c.value) : std::string("<def>"));
        // Comparing two optionals checks presence first and then content, so an absent key must
        // give nullopt and not an empty view.
        EXPECT_EQ(ini::IniDocument::parse(kSample).find(c.section, c.key), c.value);
    }

    // Names come back trimmed and as written. The duplicate [geral] is not a first occurrence, and
    // '[quebrada' and '[]' have no usable name, so all three are missing from the list.
    EXPECT_EQ(ini::section_names(p), (std::vector<std::string>{"Geral", "Com Espacos", "Ultima"}));
    // Only keys of the first [Geral], in file order. The second 'chave2', the line without '=',
    // the commented key and the keys of the later [geral] are left out.
    EXPECT_EQ(ini::key_names(p, "GERAL"),
              (std::vector<std::string>{"Chave1", "CHAVE2", "vazio", "aspas_e_brancos", "uma_aspa", "igual"}));
    EXPECT_EQ(ini::key_names(p, "nenhuma"), std::vector<std::string>{});
    EXPECT_TRUE(ini::has_section(p, " com espacos "));
    // The header without ']' starts a section that no name reaches.
    EXPECT_FALSE(ini::has_section(p, "quebrada"));
    // The round trip keeps LF lines, the lone CR inside a value and the last line without a line
    // end, byte for byte.
    EXPECT_EQ(ini::IniDocument::parse(kSample).bytes(), kSample);   // nothing lost in parsing
}

// size counts the terminator. Size 4 keeps 'abc', size 1 leaves room only for the terminator and
// gives '', and size 0 gives '' without touching the buffer.
TEST_F(IniTest, StringSizeLimitAndDefault)
{
    const std::string p = dir.write("f.ini", "[s]\r\nk=abcdef   \r\n");
    const struct {
        std::string_view key, def;
        std::size_t size;
        std::string_view want;
    } cases[] = {
        {"k", "dflt", 100, "abcdef   "},
        {"k", "dflt", 4, "abc"},
        {"k", "dflt", 1, ""},
        {"k", "dflt", 0, ""},
        {"x", "default", 4, "def"},   // the default is cut as well
        {"x", "default", 100, "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " size " + std::to_string(c.size));
        EXPECT_EQ(ini::get_string(p, "s", c.key, c.def, c.size), c.want);
        char buf[16];
        // Prefilling with '#' makes any byte written where it should not be visible, above all for
        // size 0.
        std::memset(buf, '#', sizeof(buf));
        // std::min caps the size at the buffer's 16 bytes; every wanted string fits in 15
        // characters, so the cap never changes the expected result.
        const std::size_t n = ini::get_string(p, "s", c.key, c.def, buf, std::min(c.size, sizeof(buf)));
        EXPECT_EQ(n, c.want.size());
        // Checking n + 1 bytes covers the copied characters and the terminator right after them.
        if (c.size > 0) EXPECT_EQ(std::string_view(buf, n + 1), std::string(c.want) + '\0');
        else EXPECT_EQ(buf[0], '#');   // nothing written into a zero-size buffer
    }
}

// Traced cases: 'tail=42abc' stops at 'a' and gives 42. 'sign=-' has no digit and gives the
// default. 'big' exceeds INT_MAX and saturates to it. ' 8' loses its quotes and then its leading
// blank, giving 8. '007' reads as 7.
TEST_F(IniTest, IntegersWithDefault)
{
    const std::string p = dir.write("f.ini",
                                    "[n]\r\n"
                                    "plain=12\r\nblanks= \t-7\r\nplus=+5\r\ntail=42abc\r\nword=abc\r\nempty=\r\n"
                                    "sign=-\r\nbig=99999999999\r\nsmall=-99999999999\r\nquoted=\" 8\"\r\n"
                                    "max=2147483647\r\nmin=-2147483648\r\nzeros=007\r\n");
    const struct {
        std::string_view key;
        int want;
    } cases[] = {
        {"plain", 12}, {"blanks", -7}, {"plus", 5}, {"tail", 42}, {"word", -1}, {"empty", -1},
        {"sign", -1},  {"big", INT_MAX}, {"small", INT_MIN}, {"quoted", 8}, {"max", INT_MAX},
        {"min", INT_MIN}, {"zeros", 7}, {"missing", -1},
    };
    // Section "N" matches "[n]" because names fold case; the default -1 marks the cases that read
    // as absent.
    for (const auto& c : cases) EXPECT_EQ(ini::get_int(p, "N", c.key, -1), c.want) << c.key;
    EXPECT_EQ(ini::get_int(dir.file("missing.ini"), "n", "plain", 3), 3);
}

TEST_F(IniTest, MissingFileReadsAsAbsent)
{
    const std::string p = dir.file("nope.ini");
    EXPECT_EQ(ini::get_string(p, "s", "k", "def", 10), "def");
    EXPECT_EQ(ini::get_int(p, "s", "k", 5), 5);
    EXPECT_TRUE(ini::section_names(p).empty());
    EXPECT_TRUE(ini::key_names(p, "s").empty());
    EXPECT_FALSE(ini::has_section(p, "s"));
    // A directory at the path reads like a missing file.
    EXPECT_EQ(ini::get_string(dir.path(), "s", "k", "def", 10), "def");   // a directory
}

TEST_F(IniTest, DamagedContentReadsAsAbsentAroundIt)
{
    // bin keeps the NUL inside 'ab\0cd', so that one line reads as absent while the 'j=ok' line
    // after it must still read.
    std::string nul_line = bin("[s]\r\nk=ab\0cd\r\nj=ok\r\n");
    // The 'big' line is 'big=' plus kMaxLineLength + 10 x's, past the limit. It reads as absent,
    // while 'k=v' after it still reads.
    std::string huge = "[s]\r\nbig=" + std::string(ini::kMaxLineLength + 10, 'x') + "\r\nk=v\r\n";
    // 6000 characters lie well under the line limit, and the size of 10000 below lets the value
    // come back whole.
    std::string long_value = "[s]\r\nk=" + std::string(6000, 'y') + "\r\n";
    // Each ASCII character is followed by a NUL byte, so every line holds a NUL and nothing reads.
    std::string utf16 = bin("\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0v\0");

    const struct {
        const char* name;
        std::string bytes;
        std::string_view key;
        std::optional<std::string> want;
    } cases[] = {
        {"NUL in a line", nul_line, "k", std::nullopt},
        {"line after NUL", nul_line, "j", "ok"},
        {"huge line", huge, "big", std::nullopt},
        {"line after huge line", huge, "k", "v"},
        {"several thousand characters", long_value, "k", std::string(6000, 'y')},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[s]\r\nk=v\r\n", "k", "v"},
        {"UTF-16 text", utf16, "k", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.write("damaged.ini", c.bytes);
        // The same path is rewritten for each case; clearing the cache makes each case parse its
        // own bytes whatever the file's stamp is.
        ini::clear_cache();
        EXPECT_EQ(ini::get_string(p, "s", c.key, "<def>", 10000), c.want.value_or("<def>"));
    }

    // Random bytes: any answer is fine as long as nothing breaks.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::string garbage(4096, '\0');
        // The cast keeps only the low byte of each 32-bit draw.
        for (char& ch : garbage) ch = static_cast<char>(rng());
        const std::string p = dir.write("garbage.ini", garbage);
        ini::clear_cache();
        EXPECT_EQ(ini::get_string(p, "s", "k", "def", 10), "def");
        // Only get_string's answer is checked. section_names, key_names and get_int are called
        // just to show they return on any bytes.
        for (const std::string& s : ini::section_names(p)) (void)ini::key_names(p, s);
        (void)ini::get_int(p, "s", "k", 0);
    }
}

TEST_F(IniTest, WritesKeepEveryOtherLineByteForByte)
{
    // In the first case the replaced line keeps its text up to the value, blanks after '='
    // included, loses the old value's trailing blank and ends in CR LF, while the other lines keep
    // LF. A last line ending in a lone CR gets only the LF it lacks.
    const struct {
        const char* name;
        std::string before;
        std::string_view section, key, value;
        std::string after;
    } cases[] = {
        {"replace keeps spacing, LF lines and comments",
         "; c\n\n  [S]  \n  Key  =  old \n;x=1\nother = 2\n",
         "s", "KEY", "new",
         "; c\n\n  [S]  \n  Key  =  new\r\n;x=1\nother = 2\n"},
        {"only the first of duplicate keys",
         "[a]\r\nk=1\r\nk=2\r\n", "a", "k", "3", "[a]\r\nk=3\r\nk=2\r\n"},
        {"only in the first of duplicate sections",
         "[a]\r\nk=1\r\n[A]\r\nk=2\r\n", "a", "k", "3", "[a]\r\nk=3\r\n[A]\r\nk=2\r\n"},
        {"new key after the section's last key, above its closing comments",
         "[a]\r\nx=1\r\n\r\n; about b\r\n[b]\r\ny=2\r\n", "a", "z", "3",
         "[a]\r\nx=1\r\nz=3\r\n\r\n; about b\r\n[b]\r\ny=2\r\n"},
        {"new key in a section without keys",
         "[a]\r\n; only a comment\r\n[b]\r\n", "a", "k", "v", "[a]\r\nk=v\r\n; only a comment\r\n[b]\r\n"},
        {"new key after a last line without line end",
         "[a]\nx=1", "a", "y", "2", "[a]\nx=1\r\ny=2\r\n"},
        {"new key after a last line ending in a lone CR",
         "[a]\nx=1\r", "a", "y", "2", "[a]\nx=1\r\ny=2\r\n"},
        {"new section at the end",
         "[a]\r\nx=1\r\n\r\n", "b", "k", "v", "[a]\r\nx=1\r\n\r\n[b]\r\nk=v\r\n"},
        {"new section after a last line without line end",
         "[a]\nx=1", "b", "k", "v", "[a]\nx=1\r\n[b]\r\nk=v\r\n"},
        {"new section when only a damaged header has the name",
         "[b\r\nk=1\r\n", "b", "k", "v", "[b\r\nk=1\r\n[b]\r\nk=v\r\n"},
        {"trailing blanks of the value kept, names written trimmed",
         "", " s ", " k ", "abc   ", "[s]\r\nk=abc   \r\n"},
        {"same value: file untouched",
         "[a]\nk=v\n", "A", "K", "v", "[a]\nk=v\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.file("w.ini");
        ::unlink(p.c_str());
        if (!c.before.empty()) dir.write("w.ini", c.before);
        ini::clear_cache();
        ASSERT_EQ(ini::write_string(p, c.section, c.key, c.value), QX_OK);
        EXPECT_EQ(dir.read("w.ini"), c.after);
        // The first read may use what the write left in the cache. The read after clear_cache
        // parses the file on disk, so both paths must give the value written.
        EXPECT_EQ(ini::get_string(p, c.section, c.key, "<def>", 100), std::string(c.value));
        ini::clear_cache();
        EXPECT_EQ(ini::get_string(p, c.section, c.key, "<def>", 100), std::string(c.value));
    }
    // After all the cases, only w.ini remains in the directory, so every write removed or renamed
    // its temporary file.
    EXPECT_EQ(qx::list_wildcard(dir.path(), "*"), std::vector<std::string>{"w.ini"});   // no temporaries left

    // The line that received the missing line end keeps its value.
    const std::string p = dir.write("cr.ini", "[a]\nx=1\r");
    // Adding [b] first completes 'x=1\r' to 'x=1\r\n'. The read from disk must then give '1', not
    // '1\r', so the CR became part of the line end rather than value text.
    ASSERT_EQ(ini::write_string(p, "b", "k", "v"), QX_OK);
    ini::clear_cache();
    EXPECT_EQ(ini::get_string(p, "a", "x", "", 10), "1");
}

TEST_F(IniTest, DeletesKeyOrSectionAndNothingElse)
{
    // Holds two sections named b that differ only in case, a comment '; about b' lying in [a]'s
    // lines, and a last line without a line end.
    const std::string base =
        "; top\r\n"
        "[a]\r\n"
        "x = 1\r\n"
        "Y=2\r\n"
        "; about b\r\n"
        "[B]\r\n"
        "k=v\r\n"
        "\r\n"
        "[b]\r\n"
        "k=second\r\n"
        "[c]\r\n"
        "z=3";
    // Deleting [a] also takes '; about b', which sits between [a]'s header and the next header.
    // Deleting 'z' removes the final line up to its end, leaving '[c]\r\n'.
    const struct {
        const char* name;
        bool section;
        std::string_view sec, key;
        std::string after;
    } cases[] = {
        {"key", false, "A", "y", "; top\r\n[a]\r\nx = 1\r\n; about b\r\n[B]\r\nk=v\r\n\r\n[b]\r\nk=second\r\n[c]\r\nz=3"},
        {"key without line end", false, "c", "z", "; top\r\n[a]\r\nx = 1\r\nY=2\r\n; about b\r\n[B]\r\nk=v\r\n\r\n[b]\r\nk=second\r\n[c]\r\n"},
        {"missing key", false, "a", "nope", base},
        {"missing section", true, "nope", "", base},
        {"section with its trailing lines", true, "A", "", "; top\r\n[B]\r\nk=v\r\n\r\n[b]\r\nk=second\r\n[c]\r\nz=3"},
        {"first of duplicate sections", true, "b", "", "; top\r\n[a]\r\nx = 1\r\nY=2\r\n; about b\r\n[b]\r\nk=second\r\n[c]\r\nz=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.write("d.ini", base);
        ini::clear_cache();
        qx::FileIdentity before, after;
        ASSERT_EQ(qx::file_identity(p, before), QX_OK);
        // The flag chooses between delete_section and delete_key for the same table.
        EXPECT_EQ(c.section ? ini::delete_section(p, c.sec) : ini::delete_key(p, c.sec, c.key), QX_OK);
        EXPECT_EQ(dir.read("d.ini"), c.after);
        ASSERT_EQ(qx::file_identity(p, after), QX_OK);
        // Identity stays equal exactly when the bytes are unchanged: a delete that finds nothing
        // leaves the file as it was, and one that removes something replaces it.
        EXPECT_EQ(before == after, c.after == base) << "a file without changes is not rewritten";
    }

    // The duplicate comes into view once the first is gone.
    const std::string p = dir.write("d.ini", base);
    // Once the first matching [B] is gone, the later [b] is the first match, so its 'k=second'
    // comes into reach.
    EXPECT_EQ(ini::delete_section(p, "b"), QX_OK);
    EXPECT_EQ(ini::get_string(p, "b", "k", "", 20), "second");

    // Deleting from a missing file succeeds and, as the next checks show, creates no file.
    EXPECT_EQ(ini::delete_key(dir.file("none.ini"), "a", "b"), QX_OK);
    EXPECT_EQ(ini::delete_section(dir.file("none.ini"), "a"), QX_OK);
    EXPECT_FALSE(qx::path_exists(dir.file("none.ini")));
}

TEST_F(IniTest, RefusedWritesLeaveTheFileAlone)
{
    const std::string before = "[s]\r\nk=v\r\n";
    // Every QX_EINVAL case is a name or value that would not read back unchanged; the first would
    // add a header and a key of its own. The QX_E2BIG line is 'k=' plus kMaxLineLength characters.
    const struct {
        std::string section, key, value;
        QxStatus want;
    } cases[] = {
        {"s", "k", "a\r\n[x]\r\nht=forged", QX_EINVAL},   // a value may not add lines
        {"s", "k", "a\nb", QX_EINVAL},
        {"s", "k", std::string("a\0b", 3), QX_EINVAL},
        {"s", "k=1", "v", QX_EINVAL},
        {"s", ";k", "v", QX_EINVAL},
        {"s", "[k", "v", QX_EINVAL},
        {"s", "  ", "v", QX_EINVAL},
        {"s]x", "k", "v", QX_EINVAL},
        {"", "k", "v", QX_EINVAL},
        {"s\r\n", "k", "v", QX_EINVAL},
        {"s", "k", std::string(ini::kMaxLineLength, 'x'), QX_E2BIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section + "/" + c.key);
        const std::string p = dir.write("r.ini", before);
        ini::clear_cache();
        EXPECT_EQ(ini::write_string(p, c.section, c.key, c.value), c.want);
        EXPECT_EQ(dir.read("r.ini"), before);
    }

    // A refused write to a missing file creates nothing.
    EXPECT_EQ(ini::write_string(dir.file("new.ini"), "s", "k=1", "v"), QX_EINVAL);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.ini")));
    // A missing parent directory gives QX_ENOENT rather than creating it.
    EXPECT_EQ(ini::write_string(dir.file("missing/dir.ini"), "s", "k", "v"), QX_ENOENT);
    // Only a status other than QX_OK is required; the directory must still stand afterwards.
    EXPECT_NE(ini::write_string(dir.path(), "s", "k", "v"), QX_OK);   // a directory is not replaced
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

TEST_F(IniTest, WriteCreatesFileAndKeepsPermissions)
{
    const std::string p = dir.file("new.ini");
    ASSERT_EQ(ini::write_string(p, "Geral", "a", "1"), QX_OK);
    ASSERT_EQ(ini::write_string(p, "Geral", "b", "2"), QX_OK);
    ASSERT_EQ(ini::write_string(p, "Outra", "c", "3"), QX_OK);
    // Missing keys go to the end of their section and a missing section to the end of the file,
    // each line ending in CR LF.
    EXPECT_EQ(dir.read("new.ini"), "[Geral]\r\na=1\r\nb=2\r\n[Outra]\r\nc=3\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    // The mode 0600 set by chmod must survive the replacement, though the new bytes arrive in a
    // file put in place by rename.
    ASSERT_EQ(ini::write_string(p, "Geral", "a", "9"), QX_OK);
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The service account's file, written by root (the administrator's tools),
// stays the service account's.
TEST_F(IniTest, WriteKeepsOwnerAndGroup)
{
    // Giving a file to another uid needs privilege, so without root the test is skipped and not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string p = dir.write("svc.ini", "[s]\r\nk=1\r\n");
    // The file goes to uid and gid 65534 with mode 0640; a root writer must hand all three on to
    // the replacement.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(ini::write_string(p, "s", "k", "2"), QX_OK);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("svc.ini"), "[s]\r\nk=2\r\n");
}

// A writer that may not keep a file's owner and group, or may not write the
// file at all, leaves it as it was (and no temporary file behind).
TEST_F(IniTest, WriteThatCannotKeepTheOwnerChangesNothing)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The directory is opened to everyone, so the child, after dropping its rights, may create
    // files there; a refusal must come from the file, not from the directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    // root.ini stays root's with mode 0644, so the child may not write it at all.
    const std::string roots = dir.write("root.ini", "[s]\r\nk=1\r\n");               // root's, 0644
    const std::string other_group = dir.write("grupo.ini", "[s]\r\nk=1\r\n");        // nobody's, group root
    // The child owns grupo.ini and may write it through mode 0664, but its group is root, which
    // the child cannot give to a replacement; the write must fail with QX_EACCES.
    ASSERT_EQ(::chown(other_group.c_str(), 65534, 0), 0);
    ASSERT_EQ(::chmod(other_group.c_str(), 0664), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups are dropped before the user, because after setuid the process may no longer
        // change them. Exit code 10 marks a failed drop, apart from the result bits 1 and 2.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        int bad = 0;
        if (ini::write_string(roots, "s", "k", "2") != QX_EACCES) bad |= 1;
        if (ini::write_string(other_group, "s", "k", "2") != QX_EACCES) bad |= 2;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("root.ini"), "[s]\r\nk=1\r\n");
    EXPECT_EQ(dir.read("grupo.ini"), "[s]\r\nk=1\r\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // Two entries: the refused writes left no temporary file behind.
    EXPECT_EQ(entries, 2u);
}

// A FIFO where an INI file should be neither stops a reader nor is replaced.
TEST_F(IniTest, FifoIsNeitherReadNorReplaced)
{
    const std::string p = dir.file("fifo.ini");
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);   // a blocked open ends the child with SIGALRM
        int bad = 0;
        // A reader must not wait on the FIFO; it returns the default as for a missing file.
        if (ini::get_string(p, "s", "k", "def", 16) != "def") bad |= 1;
        // The writer must refuse the FIFO with QX_EINVAL rather than rename a regular file over
        // it; the parent then checks with lstat that the FIFO still stands.
        if (ini::write_string(p, "s", "k", "v") != QX_EINVAL) bad |= 2;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // When a signal, SIGALRM for instance, killed the child, the message shows its number.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(IniTest, BatchUpdateWritesOnceOrNotAtAll)
{
    const std::string p = dir.write("b.ini", "[geral]\r\nnumero=0\r\n");
    // One update makes four changes, three keys in a new [dados] and one replacement in [geral],
    // and they reach the file in a single rewrite.
    ASSERT_EQ(ini::update(p,
                          [](ini::IniDocument& doc) {
                              for (int i = 1; i <= 3; ++i)
                                  if (QxStatus st = doc.set("dados", "produto_00" + std::to_string(i), "p" + std::to_string(i)); st != QX_OK)
                                      return st;
                              return doc.set("geral", "numero", "3");
                          }),
              QX_OK);
    // numero is replaced in place and [dados], missing before, is added at the end of the file.
    EXPECT_EQ(dir.read("b.ini"), "[geral]\r\nnumero=3\r\n[dados]\r\nproduto_001=p1\r\nproduto_002=p2\r\nproduto_003=p3\r\n");

    // A failure in the middle leaves the file as it was.
    EXPECT_EQ(ini::update(p,
                          [](ini::IniDocument& doc) {
                              EXPECT_EQ(QX_OK, doc.set("geral", "numero", "4"));
                              // The value holding '\n' fails with QX_EINVAL; update returns that
                              // status and writes nothing, so the earlier numero=4 never reaches
                              // the file.
                              return doc.set("dados", "bad", "a\nb");
                          }),
              QX_EINVAL);
    // The value from the first update is still there.
    EXPECT_EQ(ini::get_int(p, "geral", "numero", -1), 3);
}

TEST_F(IniTest, CacheSeesChangesMadeByOthers)
{
    const std::string p = dir.write("c.ini", "[s]\r\nk=aaaa\r\n");
    // This first read fills the cache for p.
    ASSERT_EQ(ini::get_string(p, "s", "k", "", 10), "aaaa");

    // Same inode, same size, same modification time to the nanosecond: only
    // the bytes tell the versions apart.
    qx::FileStamp first;
    ASSERT_EQ(qx::file_stamp(p, first), QX_OK);
    rewrite_in_place(p, "[s]\r\nk=bbbb\r\n");
    // Restoring the old modification time makes the inode, size and time match the earlier read;
    // the read must still return the new bytes.
    set_mtime(p, first.mtime_sec, first.mtime_nsec);
    EXPECT_EQ(ini::get_string(p, "s", "k", "", 10), "bbbb");

    // Replaced by rename, as an atomic writer does.
    const std::string other = dir.write("c.new", "[s]\r\nk=cccc\r\n");
    // rename gives the path a different inode from the one cached.
    ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
    EXPECT_EQ(ini::get_string(p, "s", "k", "", 10), "cccc");

    // An old file rewritten with another time but the same size.
    set_mtime(p, 1600000000, 0);
    // Only the time changed here, so 'cccc' is right whether or not the file is parsed again.
    EXPECT_EQ(ini::get_string(p, "s", "k", "", 10), "cccc");
    rewrite_in_place(p, "[s]\r\nk=dddd\r\n");
    // Both versions are 13 bytes and the times differ by a single nanosecond, yet 'dddd' must be
    // read.
    set_mtime(p, 1600000000, 1);
    EXPECT_EQ(ini::get_string(p, "s", "k", "", 10), "dddd");

    // Removed, then created again.
    ::unlink(p.c_str());
    // Once the file is gone, the default comes back instead of the cached value.
    EXPECT_EQ(ini::get_string(p, "s", "k", "gone", 10), "gone");
    dir.write("c.ini", "[s]\r\nk=eeee\r\n");
    EXPECT_EQ(ini::get_string(p, "s", "k", "", 10), "eeee");
}

TEST_F(IniTest, FileRenamedIntoPlaceAfterOwnWritesReadsTheNewTables)
{
    // The final path is read first so it sits in the cache before the temporary file is renamed
    // over it.
    const std::string tmp = dir.file("valmoro.tmp"), fin = dir.write("valmoro.ini", "[geral]\r\nversaotabela=1\r\n");
    ASSERT_EQ(ini::get_string(fin, "geral", "versaotabela", "", 10), "1");
    ASSERT_EQ(ini::write_string(tmp, "geral", "versaotabela", "2"), QX_OK);
    ASSERT_EQ(ini::write_string(tmp, "dadosdoestabelecimento", "produto_001", "abc  "), QX_OK);
    // After the rename the cached entry for fin no longer matches the file on disk, so the next
    // reads must parse the renamed file.
    ASSERT_EQ(::rename(tmp.c_str(), fin.c_str()), 0);
    EXPECT_EQ(ini::get_string(fin, "geral", "versaotabela", "", 10), "2");
    EXPECT_EQ(ini::get_string(fin, "dadosdoestabelecimento", "produto_001", "", 10), "abc  ");
    // tmp no longer exists after the rename, so it reads as absent even though this process just
    // wrote it.
    EXPECT_EQ(ini::get_string(tmp, "geral", "versaotabela", "gone", 10), "gone");
}

TEST_F(IniTest, ConcurrentWritersLoseNothing)
{
    const std::string p = dir.file("conc.ini");
    constexpr int kThreads = 4, kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Four threads share two sections through t % 2, so two threads at a time add keys to the
        // same section; each thread reads back every key it writes.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(ini::write_string(p, "s" + std::to_string(t % 2), key, std::to_string(i)), QX_OK);
                EXPECT_EQ(ini::get_int(p, "s" + std::to_string(t % 2), key, -1), i);
            }
        });
    }
    for (auto& th : threads) th.join();
    // After the cache is cleared, all 100 keys are read from disk, so no write replaced another
    // thread's changes.
    ini::clear_cache();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(ini::get_int(p, "s" + std::to_string(t % 2), "k" + std::to_string(t) + "_" + std::to_string(i), -1), i);
}

// Writers in separate processes, each a read-modify-write of one counter
// and one key of its own per round (the batch form, update, and the single
// write): every round of every process must be in the file.
TEST_F(IniTest, WritersInSeveralProcessesLoseNothing)
{
    const std::string p = dir.file("shared.ini");   // created by whichever writer comes first
    constexpr int kProcesses = 4, kRounds = 25;
    std::vector<pid_t> children;
    for (int n = 0; n < kProcesses; ++n) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kRounds; ++i) {
                // The counter is read inside update, while the file is locked, so each increment
                // starts from the latest file.
                const QxStatus st = ini::update(p, [&](ini::IniDocument& doc) {
                    // On the very first round the key is missing and parse_int gives 0.
                    const int count = ini::parse_int(doc.find("geral", "contador"), 0);
                    QxStatus s1 = doc.set("geral", "contador", std::to_string(count + 1));
                    return s1 != QX_OK ? s1 : doc.set("p" + std::to_string(n), "u" + std::to_string(i), "1");
                });
                if (st != QX_OK) ++failures;
                if (ini::write_string(p, "p" + std::to_string(n), "w" + std::to_string(i), "2") != QX_OK) ++failures;
            }
            // Only the low 8 bits of an exit status reach the parent, so the count is capped at
            // 100.
            _exit(failures > 100 ? 100 : failures);
        }
        // A failed fork returns -1 and stops the test here.
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writes that failed";
    }
    ini::clear_cache();
    // Four processes of 25 rounds each make 100 increments.
    EXPECT_EQ(ini::get_int(p, "geral", "contador", -1), kProcesses * kRounds);
    for (int n = 0; n < kProcesses; ++n) {
        const auto keys = ini::key_names(p, "p" + std::to_string(n));
        // Each process adds u0 to u24 through update and w0 to w24 through write_string, 50 keys
        // in all.
        EXPECT_EQ(keys.size(), 2u * kRounds) << "process " << n;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);   // no temporary file left
}

TEST_F(IniTest, LargeTableFileReadKeyByKey)
{
    // Each product line has a zero-padded eight-digit value followed by four blanks; the reads
    // below expect the blanks kept.
    std::string text = "[geral]\r\nnumeroprodutos=3000\r\n[dadosdoestabelecimento]\r\n";
    for (int i = 1; i <= 3000; ++i) {
        char line[64];
        std::snprintf(line, sizeof(line), "produto_%03d=%08d    \r\n", i, i);
        text += line;
    }
    const std::string p = dir.write("big.ini", text);
    const int n = ini::get_int(p, "geral", "numeroprodutos", 1);
    ASSERT_EQ(n, 3000);
    for (int i = 1; i <= n; ++i) {
        char key[32], want[16];
        std::snprintf(key, sizeof(key), "produto_%03d", i);
        std::snprintf(want, sizeof(want), "%08d    ", i);
        // Size 64 is well above the 12-character values, so none is cut.
        ASSERT_EQ(ini::get_string(p, "dadosdoestabelecimento", key, "", 64), want) << key;
    }
    // All 3000 keys are listed in file order without any being lost.
    EXPECT_EQ(ini::key_names(p, "dadosdoestabelecimento").size(), 3000u);
}

}  // namespace
