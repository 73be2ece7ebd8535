/*
 * Exercises the protection library at three levels. The transform and the text checks are called
 * directly. A private ruxal::Library, run in a temporary working directory, covers file
 * conversion, value writes, reads and the slot table. The built shared object, loaded with dlopen,
 * covers the C exports and their per-process state as callers see them. Each file fixture gets a
 * fresh TempDir and changes into it, because conversions write their output into the current
 * directory and entries() can then show that nothing extra was left. Forked children test writers
 * in several processes and a FIFO that must not block, and report back through their exit codes.
 */
#include "ruxal.h"
#include "ruxal_core.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ScopedChdir;
using testsupport::TempDir;

// Exactly 8 characters, the shortest key the library accepts; the refusal cases use the
// 7-character "ABCDEFG" to sit just below it.
constexpr char kKey[] = "ABCDEFGH";

// Takes the bytes by value and transforms that copy in place, so the caller's string is untouched;
// apply gets a span over the string's own buffer, and the round-trip test checks that the length
// is kept.
std::string transformed(ruxal::Transform t, std::string bytes, const char* key = kKey)
{
    ruxal::apply(t, {reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()}, key);
    return bytes;
}

// Names directly inside dir, not recursive; comparing the set before and after a call shows that
// the call created or removed nothing, such as a temporary left behind by a write.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Masks with 07777 so only permission bits remain and 0600 compares directly; a failed stat is
// recorded as a test failure and then yields the zeroed st.
unsigned mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The exports as a loader binds them.
struct Exports {
    // Null until bound; bind_all leaves a member null when dlsym finds no such symbol, so tests
    // assert every pointer they use before calling it.
    RuxalConvertFn protect = nullptr, unprotect = nullptr;
    RuxalWriteFn write = nullptr;
    RuxalOpenFn open = nullptr;
    RuxalCloseFn close = nullptr;
    RuxalReadVarFn read = nullptr;
    RuxalReadSecsFn sections = nullptr;
};

// A protected file made from plain text, in dir.
std::string protect_into(const TempDir& dir, const std::string& name, const std::string& plain,
                         const char* key = kKey)
{
    // Writes the transformed bytes through TempDir rather than protect_file, so the reading and
    // writing paths are tested on input that the library's own converter did not produce.
    return dir.write(name, transformed(ruxal::Transform::protect, plain, key));
}

// Waits for a forked child; its exit code, or 100 + the signal that ended it.
int child_result(pid_t pid)
{
    // Returns -1 if waitpid fails or reaps another pid; adding 100 to a signal number keeps a
    // child killed by a signal from looking like a clean exit 0 or a small failure count.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Treats the transform as a pure function: fixed output for a known input, same length,
// reversible, and only the first 8 key bytes count.
TEST(RuxalTransform, MatchesTheChainingFormulaAndRoundTrips)
{
    // [A] under ABCDEFGH, worked out by hand from the formula.
    EXPECT_EQ(transformed(ruxal::Transform::protect, "[A]"), "\x79\x5E\x48");

    std::string all;
    // Because 37 is odd, i*37 mod 256 takes every value once as i runs from 0 to 255, so all 256
    // byte values go through the round trip, several times over in 1000 bytes.
    for (int i = 0; i < 1000; ++i) all += static_cast<char>((i * 37 + i / 256) & 0xFF);
    const std::string prot = transformed(ruxal::Transform::protect, all);
    EXPECT_EQ(prot.size(), all.size());
    EXPECT_NE(prot, all);
    EXPECT_EQ(transformed(ruxal::Transform::unprotect, prot), all);

    // The first byte depends only on the first plain byte and the first key byte.
    EXPECT_EQ(transformed(ruxal::Transform::protect, "[x", "AZZZZZZZ")[0],
              transformed(ruxal::Transform::protect, "[y", "AYYYYYYY")[0]);
    // Only 8 key bytes count.
    EXPECT_EQ(transformed(ruxal::Transform::protect, all, "ABCDEFGH-one"),
              transformed(ruxal::Transform::protect, all, "ABCDEFGH-two"));
    // Changing only the eighth key byte changes the output, so that byte is used as well.
    EXPECT_NE(transformed(ruxal::Transform::protect, all, "ABCDEFGI"), prot);
}

// Each test gets its own empty directory as its working directory and a private Library whose slot
// table starts empty. Members are built in declaration order, so cd enters dir after it exists;
// they are destroyed in reverse, so lib goes first and cd restores the old directory before dir is
// removed.
class RuxalFiles : public ::testing::Test {
protected:
    TempDir dir;
    ScopedChdir cd{dir.path()};
    ruxal::Library lib;
};

// The output keeps the input's base name with the extension switched and lands in the current
// directory: src/conf.ini becomes ./conf.bin, and ../conf.bin, run from out, becomes out/conf.ini.
TEST_F(RuxalFiles, ConversionsRoundTripByteForByteIntoTheCurrentDirectory)
{
    // CRLF and LF lines, trailing blanks, a comment, Latin-1 bytes, 0xFF and a final 0x1A must all
    // come back byte for byte, so the conversion normalizes nothing.
    std::string plain = "[Geral]\r\nChave=valor  \r\n; nota\r\n\r\n[B]\nx=\tCora\xe7\xe3o\xff\r\n\x1a";
    dir.write("src/conf.ini", plain);
    ASSERT_EQ(lib.protect_file("src/conf.ini", kKey), 1);
    EXPECT_EQ(dir.read("conf.bin"), transformed(ruxal::Transform::protect, plain));

    std::filesystem::create_directory(dir.file("out"));
    {
        ScopedChdir out(dir.file("out"));
        // A key longer than 8 characters is accepted and only its first 8 are used, so this key
        // decodes what kKey protected.
        ASSERT_EQ(lib.unprotect_file("../conf.bin", "ABCDEFGH and more"), 1);
    }
    EXPECT_EQ(dir.read("out/conf.ini"), plain);
    EXPECT_EQ(mode_of(dir.file("out/conf.ini")), 0600u);   // the plain copy is private

    // Keys that share their first 8 characters give the same protected file.
    dir.write("other.ini", plain);
    ASSERT_EQ(lib.protect_file("other.ini", "ABCDEFGHzzz"), 1);
    EXPECT_EQ(dir.read("other.bin"), dir.read("conf.bin"));
}

// Every refusal returns 0 and leaves both the directory listing and the existing protected file
// exactly as they were.
TEST_F(RuxalFiles, RefusalsTouchNoFile)
{
    const std::string plain = "[A]\r\nk=v\r\n";
    dir.write("conf.ini", plain);
    const std::string prot = protect_into(dir, "p.bin", plain);
    dir.write("empty.ini", "");
    // 65536 bytes, one more than the largest size accepted, which the end of this test checks.
    dir.write("big.ini", std::string(65536, 'x'));
    const auto before = entries(dir.path());

    // Each call runs while the array is being initialized, so all of them have finished before the
    // directory is listed again, and a stray file from any one of them would show.
    const struct {
        const char* what;
        int result;
    } cases[] = {
        {"7-character key, protect", lib.protect_file("conf.ini", "ABCDEFG")},
        {"7-character key, unprotect", lib.unprotect_file("p.bin", "ABCDEFG")},
        {"7-character key, write", lib.write_value(prot.c_str(), "ABCDEFG", "A", "k", "w")},
        {"no key", lib.protect_file("conf.ini", nullptr)},
        {"no path", lib.protect_file(nullptr, kKey)},
        {"empty path", lib.unprotect_file("", kKey)},
        {"missing file", lib.protect_file("none.ini", kKey)},
        {"empty file", lib.protect_file("empty.ini", kKey)},
        {"65536 bytes", lib.protect_file("big.ini", kKey)},
        {"write into a missing file", lib.write_value("none.bin", kKey, "A", "k", "w")},
        {"no value", lib.write_value("p.bin", kKey, "A", "k", nullptr)},
        {"key name that cannot be written", lib.write_value("p.bin", kKey, "A", "k=x", "w")},
        {"a directory", lib.protect_file(dir.path().c_str(), kKey)},
    };
    // Every case must give 0, whatever the cause: a short or missing key, a bad path, a size limit
    // or a key name containing '='.
    for (const auto& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_EQ(dir.read("p.bin"), transformed(ruxal::Transform::protect, plain));

    // The largest file that is accepted.
    dir.write("max.ini", "k=" + std::string(65533, 'x'));
    // "k=" plus 65533 characters is exactly 65535 bytes, and it still passes as INI text, so only
    // the size is at its edge.
    EXPECT_EQ(lib.protect_file("max.ini", kKey), 1);
    // Protection keeps the length, so the limit is the same for plain and protected files.
    EXPECT_EQ(dir.read("max.bin").size(), 65535u);
}

TEST_F(RuxalFiles, WriteValueReplacesTheProtectedFileKeepingEverythingElse)
{
    // A leading comment and two sections; the writes below change one existing value and add a new
    // section, and everything else must come through unchanged.
    const std::string plain = "; cabecalho\r\n[Rede]\r\nHost=10.0.0.1\r\nPorta=5000\r\n[Outra]\r\nA=1\r\n";
    const std::string path = protect_into(dir, "rede.bin", plain);
    ::chmod(path.c_str(), 0640);

    // Section and key are matched regardless of case, and the stored line keeps its original
    // spelling "Porta".
    ASSERT_EQ(lib.write_value(path.c_str(), kKey, "REDE", "porta", "6000"), 1);
    // A section that is not in the file is appended after the last one, here with CRLF line ends
    // like the rest of the text.
    ASSERT_EQ(lib.write_value(path.c_str(), kKey, "Nova", "Chave", "x y"), 1);
    EXPECT_EQ(transformed(ruxal::Transform::unprotect, dir.read("rede.bin")),
              "; cabecalho\r\n[Rede]\r\nHost=10.0.0.1\r\nPorta=6000\r\n[Outra]\r\nA=1\r\n[Nova]\r\nChave=x y\r\n");
    // The 0640 set before the writes survives the replacement of the file.
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"rede.bin"});   // no temporary left behind

    // A change that would take the file past the limit is refused, file unchanged.
    const std::string before = dir.read("rede.bin");
    // The 65600-byte value alone is over the 65535-byte limit, so write_value returns 0 and the
    // file keeps its earlier bytes.
    EXPECT_EQ(lib.write_value(path.c_str(), kKey, "Rede", "Longa", std::string(65600, 'z').c_str()), 0);
    EXPECT_EQ(dir.read("rede.bin"), before);
}

// Cases for the check applied to decoded text. Each false case breaks one rule in otherwise valid
// text: 0x1A before the end, a NUL, a lone CR, a control byte, a line with no '=', an unclosed
// bracket, or an empty key name.
TEST(RuxalText, IniTextIsWhatTheRightKeyDecodes)
{
    const struct {
        std::string text;
        bool ini;
    } cases[] = {
        {"[A]\r\nk=v\r\n", true},
        {"\xEF\xBB\xBF[A]\nk=v", true},   // byte-order mark, LF line ends, no last line end
        {"; nota\r\n\r\n  [A] x\r\n\tk = Cora\xe7\xe3o\t\r\n\x1a", true},   // Latin-1, end-of-file byte
        {"[A]\r\nk=v\x1a\r\n", false},   // 0x1A only as the last byte
        {std::string("[A]\r\nk=v\0\r\n", 10), false},
        {"[A]\rk=v\r\n", false},   // a CR that does not end a line
        {"[A]\r\nk=\x7f\r\n", false},
        {"[A]\r\nlinha solta\r\n", false},
        {"[A\r\nk=v\r\n", false},
        {"[A]\r\n=v\r\n", false},
    };
    // Streams the text on failure so the case that failed is visible.
    for (const auto& c : cases) EXPECT_EQ(ruxal::is_ini_text(c.text), c.ini) << c.text;
}

// A wrong key decodes without failing; nothing may be written from what it decodes.
TEST_F(RuxalFiles, WrongKeyIsRefusedAndChangesNothing)
{
    // Several sections follow the one being written, so a write made from wrongly decoded text
    // would have something to lose.
    const std::string plain = "[Rede]\r\nHost=10.0.0.1\r\nPorta=5000\r\n[Chaves]\r\nMestra=0123\r\n[Fim]\r\nx=1\r\n";
    const std::string path = protect_into(dir, "rede.bin", plain);
    const std::string before = dir.read("rede.bin");
    // The wrong keys differ from kKey by case at the start or the end, by one character in the
    // middle or at the end, or completely; each must be refused by both write_value and
    // unprotect_file.
    for (const char* wrong : {"aBCDEFGH", "ABCDEFGh", "ABCDEFGX", "ABCDXFGH", "12345678"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(lib.write_value(path.c_str(), wrong, "Rede", "Porta", "6000"), 0);
        EXPECT_EQ(lib.unprotect_file(path.c_str(), wrong), 0);
    }
    // A protected file is not protected again.
    dir.write("copia.txt", before);
    // Protected bytes fail the INI text check, so protect_file returns 0 and writes no copia.bin.
    EXPECT_EQ(lib.protect_file("copia.txt", kKey), 0);
    EXPECT_EQ(dir.read("rede.bin"), before);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"copia.txt", "rede.bin"}));

    // After all the refusals the right key still writes, and the untouched last section still
    // reads back, so the file stayed intact.
    ASSERT_EQ(lib.write_value(path.c_str(), kKey, "Rede", "Porta", "6000"), 1);
    char out[8];
    const short slot = lib.open(path.c_str(), kKey);
    // The value "1" has length 1.
    EXPECT_EQ(lib.read_value(slot, "Fim", "x", out, sizeof(out)), 1);
}

// Run in the file's own directory, the output name may be the input's.
TEST_F(RuxalFiles, ConversionsRefuseToWriteOverTheirInput)
{
    const std::string plain = "[A]\r\nk=v\r\n";
    protect_into(dir, "conf.ini", plain);   // a protected file with a plain file's name
    dir.write("plano.bin", plain);          // and the other way round
    protect_into(dir, "src/p.bin", plain);
    ASSERT_EQ(::link(dir.file("src/p.bin").c_str(), dir.file("p.ini").c_str()), 0);   // one file, two names
    // Unprotecting conf.ini would write ./conf.ini, its own input, so it is refused.
    EXPECT_EQ(lib.unprotect_file("conf.ini", kKey), 0);
    EXPECT_EQ(lib.protect_file("plano.bin", kKey), 0);
    // Unprotecting src/p.bin would write ./p.ini, a hard link to that same file, so it is refused
    // even though the names differ.
    EXPECT_EQ(lib.unprotect_file("src/p.bin", kKey), 0);
    // All three inputs keep their exact bytes.
    EXPECT_EQ(dir.read("conf.ini"), transformed(ruxal::Transform::protect, plain));
    EXPECT_EQ(dir.read("plano.bin"), plain);
    EXPECT_EQ(dir.read("src/p.bin"), transformed(ruxal::Transform::protect, plain));
}

// The plain copy holds what the protection hides: a new file, owner only,
// whatever stood under its name before.
TEST_F(RuxalFiles, PlainCopyIsANewOwnerOnlyFileNeverWrittenThroughALink)
{
    const std::string plain = "[A]\r\nsenha=segredo\r\n";
    protect_into(dir, "src/conf.bin", plain);
    dir.write("publico.txt", "nada\n");
    ASSERT_EQ(::chmod(dir.file("publico.txt").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("publico.txt", dir.file("conf.ini").c_str()), 0);   // planted

    // The symlink at conf.ini is replaced, not followed: publico.txt keeps its content and mode,
    // and conf.ini becomes a regular 0600 file.
    ASSERT_EQ(lib.unprotect_file("src/conf.bin", kKey), 1);
    EXPECT_EQ(dir.read("publico.txt"), "nada\n");
    EXPECT_EQ(mode_of(dir.file("publico.txt")), 0644u);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("conf.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.read("conf.ini"), plain);

    ASSERT_EQ(::chmod(dir.file("conf.ini").c_str(), 0644), 0);   // an earlier copy others could read
    // A plain copy already at 0644 is not reused with its mode; after the conversion it is 0600
    // again.
    ASSERT_EQ(lib.unprotect_file("src/conf.bin", kKey), 1);
    EXPECT_EQ(mode_of(dir.file("conf.ini")), 0600u);
}

// The service account's protected file, written by root, stays the service's.
TEST_F(RuxalFiles, WritesKeepTheFilesOwnerGroupAndMode)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string path = protect_into(dir, "svc.bin", "[A]\r\nk=1\r\n");
    // Gives the file to a user and group other than root, so a replacement that did not carry
    // ownership over would show.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Checks owner, group and mode after each step, naming the step on failure.
    auto expect_kept = [&](const char* step) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << step;
        EXPECT_EQ(st.st_gid, 65534u) << step;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << step;
    };
    ASSERT_EQ(lib.write_value(path.c_str(), kKey, "A", "k", "2"), 1);
    expect_kept("write");
    dir.write("svc.ini", "[A]\r\nk=3\r\n");
    // protect_file replacing an existing svc.bin keeps that file's owner, group and mode, just as
    // write_value does.
    ASSERT_EQ(lib.protect_file("svc.ini", kKey), 1);   // replaces svc.bin
    expect_kept("protect");
    EXPECT_EQ(transformed(ruxal::Transform::unprotect, dir.read("svc.bin")), "[A]\r\nk=3\r\n");
}

TEST_F(RuxalFiles, ReadValueFollowsTheLineRules)
{
    // Each line tests one rule of the reader. The cases below name the line they use.
    const std::string plain =
        "Antes=0\r\n"
        "[Geral]\r\n"
        "Key =  abc\r\n"
        "Key=  def\r\n"
        ";Comentario=1\r\n"
        "  Recuado=sim\r\n"
        "Vazio=\r\n"
        "Fixo=12  \r\n"
        "Fim=ab\x1a" "cd\r\n"
        "SemFim=ultimo\n"
        "[ outra ]\r\n"
        "Depois=1\r\n"
        "[Lf]\n"
        "x=so lf";
    const std::string path = protect_into(dir, "g.bin", plain);
    // Opens the file into a slot of the fixture's private table, which starts empty.
    const short slot = lib.open(path.c_str(), kKey);
    ASSERT_GE(slot, 0);

    const struct {
        const char* section;
        const char* name;
        const char* value;
    } cases[] = {
        {"Geral", "Key", "def"},           // "Key " before '=' is not "Key"; the next line is
        {"GERAL", "key", "def"},           // names match regardless of case
        {"Geral", "Key ", "abc"},          // leading blanks of a value are dropped
        {"Geral", "Comentario", ""},       // comment
        {";Comentario", "x", ""},
        {"Geral", "Recuado", "sim"},       // blanks around the line are ignored
        {"Geral", "Vazio", ""},
        {"Geral", "Fixo", "12"},           // ... also at its end
        {"Geral", "Fim", "ab"},            // 0x1A ends a value
        {"Geral", "SemFim", "ultimo"},
        {"Geral", "Depois", ""},           // the next section ends the search
        {"Geral", "Antes", ""},            // keys above the first section belong to none
        {"Geral", "Ausente", ""},
        {"outra", "Depois", ""},           // "[ outra ]" is not "[outra]"
        {"Lf", "x", "so lf"},              // LF line ends, no line end at the end
        {"Nenhuma", "x", ""},
    };
    // A miss is not an error: it returns 0 and leaves an empty string.
    for (const auto& c : cases) {
        // Prefilled, so a miss that left the buffer unwritten would show; every miss must write an
        // empty string.
        char out[64] = "garbage";
        // The return value is the length of the value copied.
        EXPECT_EQ(lib.read_value(slot, c.section, c.name, out, sizeof(out)),
                  static_cast<int>(std::strlen(c.value)))
            << c.section << "/" << c.name;
        EXPECT_STREQ(out, c.value) << c.section << "/" << c.name;
    }
}

TEST_F(RuxalFiles, ReadsAreBoundedByTheCallersSizes)
{
    // One short value, one 5000-byte value, and two empty sections after them.
    const std::string path = protect_into(dir, "b.bin", "[Sec]\r\nv=abcdef\r\nlonga=" + std::string(5000, 'q') +
                                                             "\r\n[Segunda]\r\n[Terceira]\r\n");
    const short slot = lib.open(path.c_str(), kKey);
    ASSERT_GE(slot, 0);

    char small[4] = "xxx";
    // With 4 bytes only 3 characters and the NUL fit, and the return is the copied length, 3, not
    // the full 6.
    EXPECT_EQ(lib.read_value(slot, "Sec", "v", small, sizeof(small)), 3);
    EXPECT_STREQ(small, "abc");
    std::vector<char> big(6000, 'x');
    // Even with 6000 bytes available the 5000-byte value comes back as 3071 characters, so reads
    // are also capped below the caller's size.
    EXPECT_EQ(lib.read_value(slot, "Sec", "longa", big.data(), static_cast<int>(big.size())), 3071);
    EXPECT_EQ(std::string(big.data()), std::string(3071, 'q'));

    char names[32];
    // Names are separated by NULs with one more NUL at the end, and the return counts names, here
    // 3.
    ASSERT_EQ(lib.read_sections(slot, names, sizeof(names)), 3);
    // Sec (3+1), Segunda (7+1), Terceira (8+1) and the final NUL: 22 bytes.
    EXPECT_EQ(std::string(names, 22), std::string("Sec\0Segunda\0Terceira\0\0", 22));
    // "Sec\0Segunda\0" and the final NUL fit in 13 bytes; "Terceira" does not.
    char cut[14];
    std::memset(cut, 'x', sizeof(cut));
    // Only whole names are written. Sec and Segunda with their NULs take 12 bytes, Terceira would
    // need 9 more, so it is left out and the rest of the 14 bytes is NUL, overwriting the x's.
    ASSERT_EQ(lib.read_sections(slot, cut, sizeof(cut)), 2);
    EXPECT_EQ(std::string(cut, 14), std::string("Sec\0Segunda\0\0\0", 14));

    const struct {
        const char* what;
        int result;
    } refused[] = {
        {"negative slot", lib.read_value(-1, "Sec", "v", small, 4)},
        {"slot not open", lib.read_value(200, "Sec", "v", small, 4)},
        {"slot above 255", lib.read_value(256, "Sec", "v", small, 4)},
        {"no section", lib.read_value(slot, nullptr, "v", small, 4)},
        {"no key name", lib.read_value(slot, "Sec", nullptr, small, 4)},
        {"no output", lib.read_value(slot, "Sec", "v", nullptr, 4)},
        {"zero size", lib.read_value(slot, "Sec", "v", small, 0)},
        {"sections, negative slot", lib.read_sections(-3, names, sizeof(names))},
        {"sections, no buffer", lib.read_sections(slot, nullptr, 10)},
        {"sections, zero size", lib.read_sections(slot, names, 0)},
        {"sections, slot not open", lib.read_sections(17, names, sizeof(names))},
    };
    // -1 marks bad arguments or a slot with no file, apart from the 0 that a miss returns.
    for (const auto& c : refused) EXPECT_EQ(c.result, -1) << c.what;
}

TEST_F(RuxalFiles, SectionListSkipsBracketsThatDoNotCloseOnTheirLine)
{
    char names[64];
    // "[y" has no ']' on its line and is skipped. "[in value]" closes on its line and is listed
    // although it follows '='. The final "[C" never closes.
    ASSERT_EQ(ruxal::list_sections("[A]\r\nx=[y\r\n[B]\r\nz=[in value]\r\n[C", names, sizeof(names)), 3);
    EXPECT_EQ(std::string(names, 14), std::string("A\0B\0in value\0\0", 14));
    // With a NUL between its brackets the first bracket is not listed, so C is the only name.
    ASSERT_EQ(ruxal::list_sections(std::string_view("[A\0B]\r\n[C]", 11), names, sizeof(names)), 1);
    EXPECT_EQ(std::string(names, 3), std::string("C\0\0", 3));
    // Empty text gives 0 names and still writes the terminating NUL.
    EXPECT_EQ(ruxal::list_sections("", names, sizeof(names)), 0);
    EXPECT_EQ(names[0], '\0');
}

TEST_F(RuxalFiles, SlotTableHoldsTwoHundredFiftySixFiles)
{
    const std::string path = protect_into(dir, "s.bin", "[A]\r\nk=v\r\n");
    // Slots are handed out lowest first, 0 through 255, each opening of the same file taking a new
    // one.
    for (int i = 0; i < ruxal::kSlotCount; ++i) ASSERT_EQ(lib.open(path.c_str(), kKey), i);
    EXPECT_EQ(lib.open(path.c_str(), kKey), -1);   // the 257th
    EXPECT_EQ(lib.open_count(), 256);

    // 256 is out of range and, like a negative number, gives -1; a slot in range gives 0 whether
    // or not it was open.
    EXPECT_EQ(lib.close(256), -1);
    EXPECT_EQ(lib.close(-1), -1);
    EXPECT_EQ(lib.close(255), 0);
    EXPECT_EQ(lib.close(255), 0);   // an empty slot again: harmless
    EXPECT_EQ(lib.close(7), 0);
    // Two slots were emptied, so 254 remain in use.
    EXPECT_EQ(lib.open_count(), 254);
    char out[8];
    // A closed slot reads as -1, the same as a slot that was never opened.
    EXPECT_EQ(lib.read_value(7, "A", "k", out, sizeof(out)), -1);
    EXPECT_EQ(lib.open(path.c_str(), kKey), 7);   // the first free slot
    EXPECT_EQ(lib.read_value(7, "A", "k", out, sizeof(out)), 1);
}

TEST_F(RuxalFiles, OpenRefusesWhatCannotBeRead)
{
    const std::string path = protect_into(dir, "s.bin", "[A]\r\nk=v\r\n");
    dir.write("empty.bin", "");
    dir.write("big.bin", std::string(65536, 'x'));
    const struct {
        const char* path;
        const char* key;
    } cases[] = {
        {"none.bin", kKey}, {"empty.bin", kKey}, {"big.bin", kKey}, {path.c_str(), "ABCDEFG"},
        {path.c_str(), nullptr}, {nullptr, kKey}, {".", kKey},
    };
    // Every failure to open returns -2, apart from the -1 of a full table, and none of them takes
    // a slot.
    for (const auto& c : cases) EXPECT_EQ(lib.open(c.path, c.key), -2) << (c.path ? c.path : "(null)");
    EXPECT_EQ(lib.open_count(), 0);
}

TEST_F(RuxalFiles, ReadsRunWhileSlotsOpenAndClose)
{
    const std::string path = protect_into(dir, "c.bin", "[A]\r\nk=valor\r\n");
    // Slot 0 stays open throughout; the readers keep reading it while the main thread opens and
    // closes slot 1.
    const short kept = lib.open(path.c_str(), kKey);
    ASSERT_EQ(kept, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            char out[16];
            while (!stop) {
                if (lib.read_value(kept, "A", "k", out, sizeof(out)) != 5 || std::string(out) != "valor") ++wrong;
                // Slot 1 is open or closed at any moment, so only -1 or the full 5-character value
                // is right; anything else means a read saw a slot while it was changing.
                const int r = lib.read_value(1, "A", "k", out, sizeof(out));   // opened and closed below
                if (r != -1 && r != 5) ++wrong;
            }
        });
    // Each open gets slot 1, the lowest free one, because slot 0 is held.
    for (int i = 0; i < 300; ++i) {
        const short s = lib.open(path.c_str(), kKey);
        EXPECT_EQ(lib.close(s), 0);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong, 0);
}

// The built shared library, loaded the way its users load it.
class RuxalSharedLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol at load, so a missing one fails here and not at a later
        // call.
        handle = ::dlopen(RUXAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
    }
    void TearDown() override
    {
        if (handle) ::dlclose(handle);
    }
    template <typename Fn>
    Fn bind(const char* name)
    {
        // Null when the symbol is not exported.
        return reinterpret_cast<Fn>(::dlsym(handle, name));
    }
    Exports bind_all()
    {
        Exports x;
        x.protect = bind<RuxalConvertFn>("Ruxal");
        x.unprotect = bind<RuxalConvertFn>("OpMem");
        x.write = bind<RuxalWriteFn>("EscreverArquivoVar");
        x.open = bind<RuxalOpenFn>("AbrirArquivo");
        x.close = bind<RuxalCloseFn>("FecharArquivo");
        x.read = bind<RuxalReadVarFn>("LerArquivoVar");
        x.sections = bind<RuxalReadSecsFn>("LerArquivoSecs");
        return x;
    }
    void* handle = nullptr;
};

TEST_F(RuxalSharedLibrary, ExportsTheSevenFunctionsAndNothingElse)
{
    const Exports x = bind_all();
    ASSERT_TRUE(x.protect && x.unprotect && x.write && x.open && x.close && x.read && x.sections);
    // Two internal C++ symbols must not be visible through dlsym.
    EXPECT_EQ(::dlsym(handle, "_ZN5ruxal10usable_keyEPKc"), nullptr);
    EXPECT_EQ(::dlsym(handle, "_ZN2qx17write_file_atomicERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt17basic_string_viewIcS3_Ej"),
              nullptr);

    // End to end through the exports: protect, write a value, open, read, list.
    TempDir dir;
    ScopedChdir cd(dir.path());
    dir.write("loja.ini", "[Loja]\r\nNome=Centro\r\n");
    ASSERT_EQ(x.protect("loja.ini", kKey), 1);
    ASSERT_EQ(x.write("loja.bin", kKey, "Loja", "Codigo", "42"), 1);
    const short slot = x.open("loja.bin", kKey);
    ASSERT_GE(slot, 0);
    // Output buffers are sized generously so that their size does not bound the results checked
    // here.
    char out[2025];
    EXPECT_EQ(x.read(slot, "LOJA", "codigo", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "42");
    char names[16385];
    EXPECT_EQ(x.sections(slot, names, sizeof(names)), 1);
    EXPECT_STREQ(names, "Loja");
    EXPECT_EQ(x.close(slot), 0);
    // A closed slot reads as -1 through the exports as well.
    EXPECT_EQ(x.read(slot, "Loja", "Nome", out, sizeof(out)), -1);
    // Removed first, so the plain copy checked below can only come from unprotect.
    std::filesystem::remove(dir.file("loja.ini"));
    ASSERT_EQ(x.unprotect("loja.bin", kKey), 1);
    // The written value is appended at the end of its existing section, with CRLF.
    EXPECT_EQ(dir.read("loja.ini"), "[Loja]\r\nNome=Centro\r\nCodigo=42\r\n");
}

// Writers in separate processes, each through its own load of the library:
// every value of every process must be in the file.
TEST_F(RuxalSharedLibrary, WritersInSeveralProcessesLoseNothing)
{
    const Exports x = bind_all();
    ASSERT_TRUE(x.write && x.open && x.read);
    TempDir dir;
    ScopedChdir cd(dir.path());
    protect_into(dir, "loja.bin", "[Loja]\r\nNome=Centro\r\n");
    constexpr int kProcesses = 4, kWrites = 25;
    std::vector<pid_t> children;
    for (int n = 0; n < kProcesses; ++n) {
        // Each child uses the library loaded before fork, so each process has its own copy of the
        // library state and only the file is shared.
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                const std::string section = "P" + std::to_string(n), name = "v" + std::to_string(i);
                if (x.write("loja.bin", kKey, section.c_str(), name.c_str(), std::to_string(i).c_str()) != 1)
                    ++failures;
            }
            // _exit skips the atexit handlers and test framework teardown inherited from the
            // parent, and hands the failure count back as the exit code.
            _exit(failures);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_EQ(child_result(pid), 0) << "writes that failed";

    const short slot = x.open("loja.bin", kKey);
    ASSERT_GE(slot, 0);
    int present = 0;
    for (int n = 0; n < kProcesses; ++n) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string section = "P" + std::to_string(n), name = "v" + std::to_string(i);
            char out[16] = "";
            if (x.read(slot, section.c_str(), name.c_str(), out, sizeof(out)) > 0 && out == std::to_string(i))
                ++present;
        }
    }
    // 4 processes times 25 writes is 100 values; a write that read the file before another process
    // replaced it, and wrote after, would drop that process's value.
    EXPECT_EQ(present, kProcesses * kWrites);
    EXPECT_EQ(x.close(slot), 0);
    // No temporary file and no lock file is left next to loja.bin.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"loja.bin"});
}

// A FIFO given as a file is refused at once, and the library stays usable.
TEST_F(RuxalSharedLibrary, FifoIsRefusedWithoutBlocking)
{
    const Exports x = bind_all();
    ASSERT_TRUE(x.open && x.write && x.unprotect && x.close);
    TempDir dir;
    ScopedChdir cd(dir.path());
    // Opening a FIFO for reading blocks until a writer appears, so a call that opened it like a
    // regular file would hang.
    ASSERT_EQ(::mkfifo("fila.bin", 0600), 0);
    protect_into(dir, "ok.bin", "[A]\r\nk=v\r\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);   // a blocked call ends the child with SIGALRM
        int bad = 0;
        // Each bit records which call misbehaved, so the exit code tells them apart.
        if (x.open("fila.bin", kKey) != -2) bad |= 1;
        if (x.write("fila.bin", kKey, "A", "k", "w") != 0) bad |= 2;
        if (x.unprotect("fila.bin", kKey) != 0) bad |= 4;
        const short slot = x.open("ok.bin", kKey);   // the library's lock is free again
        if (slot < 0 || x.close(slot) != 0) bad |= 8;
        _exit(bad);
    }
    EXPECT_EQ(child_result(pid), 0);
}

}  // namespace
