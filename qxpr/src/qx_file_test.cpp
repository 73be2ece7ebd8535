/*
 * Tests the file helpers of qx_file.h against real files in a fresh temporary directory per test,
 * using GoogleTest. Most tests walk a table of cases and stream each input into the failure
 * message, so a failing row names itself. Some tests change the working directory with
 * ScopedChdir, so relative paths resolve inside the temporary directory only while that guard
 * lives. The last test, outside the anonymous namespace, checks that read_regular_file, read_file,
 * open_regular_file and open_status agree on every kind of entry.
 */
#include "qx_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

namespace {

using testsupport::TempDir;

// Keeps only the permission bits: 07777 masks out the file-type bits, so a file made with 0600
// compares equal to 0600u. A failed stat is reported as a test failure and yields 0 from the
// zeroed struct.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FrameworkPath, StripsTheBasePrefixOnly)
{
    // Only the exact prefix "/taqel/./" is stripped. "/taqel/." without the slash, a path without
    // "./", and one carrying the prefix later in the string all come back unchanged, while the
    // bare prefix gives "." for the base directory.
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"/taqel/./x", "x"},
        {"/taqel/./config/audit.ini", "config/audit.ini"},
        {"/TAQEL/./Config/A.ini", "Config/A.ini"},   // prefix without regard to case
        {"/taqel/./", "."},                          // the base directory itself
        {"/taqel/config/a.ini", "/taqel/config/a.ini"},
        {"/taqel/.", "/taqel/."},
        {"config/a.ini", "config/a.ini"},
        {"/var/taqel/./x", "/var/taqel/./x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::framework_path(c.in), c.out) << c.in;
}

TEST(MakeDirs, CreatesEveryMissingLevelAndAcceptsExisting)
{
    TempDir t;
    // The doubled slash checks that an empty component is tolerated. The calls after the first
    // show that an existing directory, with or without a trailing slash, and an existing ancestor
    // all count as success.
    const std::string deep = t.file("a/b//c/d");
    EXPECT_EQ(qx::make_dirs(deep), QX_OK);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(qx::make_dirs(deep), QX_OK);
    EXPECT_EQ(qx::make_dirs(deep + "/"), QX_OK);
    EXPECT_EQ(qx::make_dirs(t.file("a/b")), QX_OK);

    // A relative path is created below the working directory.
    {
        // The guard restores the previous working directory at the end of the block, so the check
        // after it uses the absolute path.
        testsupport::ScopedChdir cd(t.path());
        EXPECT_EQ(qx::make_dirs("rel/x"), QX_OK);
    }
    EXPECT_TRUE(std::filesystem::is_directory(t.file("rel/x")));
}

TEST(MakeDirs, FailsWhereAFileStandsInTheWay)
{
    TempDir t;
    t.write("plain", "data");
    // A plain file at the target, or in the middle of the path, makes make_dirs fail and must keep
    // its content; an empty path gives QX_EINVAL rather than success.
    EXPECT_NE(qx::make_dirs(t.file("plain")), QX_OK);
    EXPECT_NE(qx::make_dirs(t.file("plain/sub")), QX_OK);
    EXPECT_EQ(t.read("plain"), "data");
    EXPECT_EQ(qx::make_dirs(""), QX_EINVAL);
}

TEST(ListWildcard, MatchesSortedNamesWithoutDirectory)
{
    TempDir t;
    for (const char* n : {"zz000002.cnf", "ab12cd34.cnf", "arq_0001.msg", "arq_01.msg", "x.cnf.bak", ".hidden.cnf"})
        t.write(n, "");
    std::filesystem::create_directory(t.file("dir.cnf"));

    const struct {
        std::string_view pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"*.cnf", {".hidden.cnf", "ab12cd34.cnf", "dir.cnf", "zz000002.cnf"}},
        {"arq_????.msg", {"arq_0001.msg"}},
        {"arq_*.msg", {"arq_0001.msg", "arq_01.msg"}},
        {"nothing*", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::list_wildcard(t.path(), c.pattern), c.names) << c.pattern;

    // A missing directory gives an empty list, not an error.
    EXPECT_TRUE(qx::list_wildcard(t.file("missing"), "*").empty());
}

TEST(RenameNoReplace, MovesOrRefusesWithoutTouchingTheTarget)
{
    TempDir t;
    const std::string a = t.write("a", "first"), b = t.write("b", "second");

    // The refused rename must leave both the source and the target untouched.
    EXPECT_EQ(qx::rename_no_replace(a, b), QX_EEXIST);
    EXPECT_EQ(t.read("a"), "first");
    EXPECT_EQ(t.read("b"), "second");

    EXPECT_EQ(qx::rename_no_replace(a, t.file("c")), QX_OK);
    EXPECT_FALSE(qx::path_exists(a));
    EXPECT_EQ(t.read("c"), "first");

    // The source is gone after the move, so renaming it again reports QX_ENOENT; a missing target
    // directory gives the same status.
    EXPECT_EQ(qx::rename_no_replace(a, t.file("d")), QX_ENOENT);
    EXPECT_EQ(qx::rename_no_replace(t.file("c"), t.file("missing/d")), QX_ENOENT);
}

TEST(FindFileNoCase, ExistingNameOfAnyCaseElseTheGivenName)
{
    TempDir t;
    // "both.ini" and "BOTH.ini" can only coexist on a case-sensitive filesystem; together they
    // exercise the tie rule.
    t.write("config/Valmoro.ini", "[A]\r\n");
    t.write("config/taqelcfg.ini", "");
    t.write("config/both.ini", "");
    t.write("config/BOTH.ini", "");
    // The rows are relative and resolve after the chdir below. For "config/Both.ini" no exact
    // entry exists; of "BOTH.ini" and "both.ini", byte order puts 'B' (0x42) before 'b' (0x62), so
    // "BOTH.ini" is returned. "Config" does not exist and is not folded, so that row comes back as
    // given.
    const struct {
        std::string in, out;
    } cases[] = {
        {"config/valmoro.ini", "config/Valmoro.ini"},     // reader's spelling finds the writer's file
        {"config/VALMORO.INI", "config/Valmoro.ini"},
        {"config/Valmoro.ini", "config/Valmoro.ini"},
        {"config/TaqelCfg.ini", "config/taqelcfg.ini"},
        {"config/both.ini", "config/both.ini"},           // an exact match wins
        {"config/Both.ini", "config/BOTH.ini"},           // else the first in sorted order
        {"config/new.ini", "config/new.ini"},             // none: the name as given
        {"Config/valmoro.ini", "Config/valmoro.ini"},     // only the last component is folded
        {"missing/valmoro.ini", "missing/valmoro.ini"},
    };
    testsupport::ScopedChdir cd(t.path());
    for (const auto& c : cases) EXPECT_EQ(qx::find_file_nocase(c.in), c.out) << c.in;
    // An absolute path is folded the same way and keeps its directory part as given; an empty path
    // comes back empty.
    EXPECT_EQ(qx::find_file_nocase(t.file("config/VALMORO.ini")), t.file("config/Valmoro.ini"));
    EXPECT_EQ(qx::find_file_nocase(""), "");
}

TEST(FileIdentity, SameFileUnderTwoNamesAndThroughADescriptor)
{
    TempDir t;
    const std::string a = t.write("a", "x"), b = t.write("b", "x");
    // The hard link gives the inode of a second name, so a, a2 and a descriptor on a must share
    // one identity. b, with identical content, must differ.
    ASSERT_EQ(::link(a.c_str(), t.file("a2").c_str()), 0);

    qx::FileIdentity ia, ia2, ib, ifd;
    ASSERT_EQ(qx::file_identity(a, ia), QX_OK);
    ASSERT_EQ(qx::file_identity(t.file("a2"), ia2), QX_OK);
    ASSERT_EQ(qx::file_identity(b, ib), QX_OK);
    int fd = ::open(a.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qx::file_identity(fd, ifd), QX_OK);
    ::close(fd);

    EXPECT_EQ(ia, ia2);
    EXPECT_EQ(ia, ifd);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(qx::file_identity(t.file("missing"), ia), QX_ENOENT);
    // Only failure is required for descriptor -1, not a particular status.
    EXPECT_NE(qx::file_identity(-1, ia), QX_OK);
}

TEST(FileStamp, ChangesWithContentTimeAndIdentity)
{
    TempDir t;
    const std::string p = t.write("f", "abc");
    qx::FileStamp s1, s2, s3;
    ASSERT_EQ(qx::file_stamp(p, s1), QX_OK);
    EXPECT_EQ(s1.size, 3u);

    // Same size, only the nanoseconds of the modification time differ.
    timespec times[2] = {{0, UTIME_OMIT}, {s1.mtime_sec, (s1.mtime_nsec + 1) % 1000000000}};
    // UTIME_OMIT in times[0] leaves the access time alone. The new mtime keeps the seconds and
    // moves only the nanoseconds, wrapping at one billion (999999999 becomes 0), so the stamps
    // must differ on nanoseconds alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    ASSERT_EQ(qx::file_stamp(p, s2), QX_OK);
    EXPECT_NE(s1, s2);

    // Replaced by another file with the same size and time.
    const std::string other = t.write("g", "xyz");
    timespec same[2] = {{0, UTIME_OMIT}, {s2.mtime_sec, s2.mtime_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), same, 0), 0);
    // Renaming g over f gives the path another inode with the same 3-byte size and the same mtime.
    // Only the identity part of the stamp can tell the two apart.
    ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
    ASSERT_EQ(qx::file_stamp(p, s3), QX_OK);
    EXPECT_NE(s2, s3);
}

TEST(LastModification, ReportsSecondsSinceEpoch)
{
    TempDir t;
    const std::string p = t.write("f", "x");
    // The mtime carries 123 nanoseconds, and last_modification must report the whole seconds only.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    std::time_t m = 0;
    EXPECT_EQ(qx::last_modification(p, m), QX_OK);
    EXPECT_EQ(m, 1700000000);
    EXPECT_EQ(qx::last_modification(t.file("missing"), m), QX_ENOENT);
    EXPECT_TRUE(qx::path_exists(p));
    EXPECT_TRUE(qx::path_exists(t.path()));
    EXPECT_FALSE(qx::path_exists(t.file("missing")));
}

TEST(MakeTempFile, UniqueOwnerOnlyNamesOfTheGivenShape)
{
    TempDir t;
    // regex_match needs the whole path to fit: the directory, the prefix, exactly six characters
    // from [A-Za-z0-9], then ".tmp".
    const std::regex shape(t.path() + "/arq_[A-Za-z0-9]{6}\\.tmp");
    std::set<std::string> names;
    // Every one of the 200 files must be mode 0600, and the set must end with 200 entries, so any
    // repeated name is caught.
    for (int i = 0; i < 200; ++i) {
        std::string path;
        int fd = qx::make_temp_file(t.path(), "arq_", ".tmp", path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(std::regex_match(path, shape)) << path;
        EXPECT_EQ(mode_of(path), 0600u);
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 200u);

    // The six characters are not all drawn from a narrow range.
    std::set<char> seen;
    for (const auto& n : names)
        for (char c : n.substr(n.size() - 10, 6)) seen.insert(c);
    // Across 1200 drawn characters, more than 50 of the 62 possible values must appear.
    EXPECT_GT(seen.size(), 50u);

    // path starts non-empty so the test shows that failure clears it. errno is reset so that
    // ENOENT must come from make_temp_file.
    std::string path = "stale";
    errno = 0;
    EXPECT_EQ(qx::make_temp_file(t.file("missing"), "p", "", path), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(path.empty());
}

TEST(WriteFileAtomic, ReplacesWholeContentAndLeavesNoTemporary)
{
    TempDir t;
    const std::string p = t.write("f.ini", "old content that is longer");
    // The 11 bytes hold an embedded NUL and CR LF, so a write that stopped at NUL or translated
    // line ends would be caught. The old content is longer, so leftover bytes would show.
    std::string bytes("new\0bytes\r\n", 11);
    EXPECT_EQ(qx::write_file_atomic(p, bytes, 0640), QX_OK);
    std::string back;
    ASSERT_TRUE(qx::read_file(p, back));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(mode_of(p), 0640u);
    // Only f.ini remains: the temporary file was renamed into place, not left behind.
    EXPECT_EQ(qx::list_wildcard(t.path(), "*"), std::vector<std::string>{"f.ini"});

    qx::FileStamp written, now;
    // The stamp returned by the write must equal a fresh stamp of the path.
    EXPECT_EQ(qx::write_file_atomic(p, "", 0644, written), QX_OK);
    ASSERT_EQ(qx::file_stamp(p, now), QX_OK);
    EXPECT_EQ(written, now);
    ASSERT_TRUE(qx::read_file(p, back));
    EXPECT_EQ(back, "");

    // A missing directory gives QX_ENOENT and an empty path QX_EINVAL. read_file refuses a missing
    // file and a directory alike.
    EXPECT_EQ(qx::write_file_atomic(t.file("missing/f"), "x"), QX_ENOENT);
    EXPECT_EQ(qx::write_file_atomic("", "x"), QX_EINVAL);
    EXPECT_FALSE(qx::read_file(t.file("missing/f"), back));
    EXPECT_FALSE(qx::read_file(t.path(), back));
}

TEST(WriteFileAtomic, WritesThroughASymbolicLink)
{
    TempDir t;
    t.write("real/f.ini", "old");
    // The link must still be a link after the write, with the new content in the file it points
    // to.
    std::filesystem::create_symlink(t.file("real/f.ini"), t.file("link.ini"));
    EXPECT_EQ(qx::write_file_atomic(t.file("link.ini"), "new"), QX_OK);
    EXPECT_TRUE(std::filesystem::is_symlink(t.file("link.ini")));
    EXPECT_EQ(t.read("real/f.ini"), "new");
}

TEST(SecureZero, ClearsTheBuffer)
{
    char buf[19];
    // sizeof(buf) is 19, so the literal's 18 characters and its terminating NUL are copied, and
    // every byte is then checked.
    std::memcpy(buf, "4111111111111111=2", sizeof(buf));
    qx::secure_zero(buf, sizeof(buf));
    for (char c : buf) EXPECT_EQ(c, '\0');
    qx::secure_zero(nullptr, 4);   // tolerated
}

TEST(FlushToDisk, SucceedsOnAFileAndFailsOnABadDescriptor)
{
    TempDir t;
    const std::string p = t.write("f", "x");
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qx::flush_to_disk(fd), QX_OK);
    ::close(fd);
    EXPECT_NE(qx::flush_to_disk(-1), QX_OK);
}

}  // namespace

// Only a regular file is opened; anything else at the path is refused at
// once, a FIFO without a writer included (a blocking open would wait for one).
TEST(OpenRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    // Each row gives the status read_regular_file must return; read_file succeeds only for the
    // QX_OK row, and open_regular_file opens only that one. /dev/null is a character device and
    // the FIFO has no writer, and both must be refused with QX_EINVAL without blocking.
    testsupport::TempDir t;
    const std::string file = t.write("f", "abc");
    ASSERT_EQ(0, ::mkfifo(t.file("fifo").c_str(), 0644));
    struct Case {
        std::string path;
        QxStatus status;
    };
    const Case cases[] = {{file, QX_OK},
                          {t.file("fifo"), QX_EINVAL},
                          {t.path(), QX_EISDIR},
                          {"/dev/null", QX_EINVAL},
                          {t.file("missing"), QX_ENOENT},
                          {file + "/below", QX_ENOENT}};
    for (const Case& c : cases) {
        std::string bytes;
        EXPECT_EQ(c.status, qx::read_regular_file(c.path, 1024, bytes)) << c.path;
        EXPECT_EQ(c.status == QX_OK, qx::read_file(c.path, bytes)) << c.path;
        const int fd = qx::open_regular_file(c.path, O_RDONLY);
        EXPECT_EQ(c.status == QX_OK, fd >= 0) << c.path;
        if (fd >= 0) {
            // The open is non-blocking, but the descriptor returned must have O_NONBLOCK cleared.
            EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK) << "left blocking, as an ordinary open";
            ::close(fd);
        } else {
            // The errno left by the failed open must map through open_status to the status
            // read_regular_file gave for the same path.
            EXPECT_EQ(c.status, qx::open_status(errno)) << c.path;
        }
    }
    std::string bytes;
    // The file holds 3 bytes, so a limit of 2 gives QX_EFBIG and a limit of 3 succeeds: the limit
    // includes its own value.
    EXPECT_EQ(QX_EFBIG, qx::read_regular_file(file, 2, bytes));
    EXPECT_EQ(QX_OK, qx::read_regular_file(file, 3, bytes));
    EXPECT_EQ("abc", bytes);
    EXPECT_EQ("not a regular file (a FIFO, a device or a socket)", qx::open_problem_text(QX_EINVAL));
    EXPECT_EQ("permission denied", qx::open_problem_text(QX_EACCES));
}
