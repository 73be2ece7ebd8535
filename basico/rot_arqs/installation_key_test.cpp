/*
 * Tests load_installation_key against files laid out in a temporary directory that the fixture
 * makes current, so the relative paths from installation_key_paths resolve inside it. The first
 * table checks when a key may be created and that a missing, short or unreadable key stops
 * start-up with nothing put in its place. A second test checks that the audit directory named in
 * config/audit.ini is the one searched. A third builds audit files enciphered with a known key and
 * checks that only a key that deciphers them passes.
 */
#include "rot_arqs/installation_key.h"

#include "qx_bytes.h"
#include "qx_file.h"
#include "qx_inifile.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace taq {
namespace {

class InstallationKeyTest : public ::testing::Test {
protected:
    // dir_ is declared before chdir_, so the directory exists before the fixture changes into it.
    // The ini cache is cleared at both ends so one test's config/audit.ini does not carry over to
    // the next.
    InstallationKeyTest() : chdir_(dir_.path()) { qx::ini::clear_cache(); }
    ~InstallationKeyTest() override { qx::ini::clear_cache(); }
    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
};

// Who may get a new key: only an installation with nothing enciphered yet.
TEST_F(InstallationKeyTest, AKeyIsMadeOnlyWhenNothingDependsOnIt)
{
    // 32 bytes is the only size the loader accepts. In "key present" the one-byte audit file holds
    // no whole record, so it cannot be judged and the key passes.
    const std::string key32(32, 'k');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;   // path, content
        QxStatus status;
        bool created;
        const char* file;       // what the check names
        const char* message;    // part of the operator text
    } cases[] = {
        {"fresh installation", {}, QX_OK, true, "config/audit.key", ""},
        {"fresh, only other files around", {{"audit/leiame.txt", "x"}, {"tmp/052/retry/notas.txt", "x"}}, QX_OK, true,
         "config/audit.key", ""},
        {"key present", {{"config/audit.key", key32}, {"audit/06041435.052", "x"}}, QX_OK, false,
         "config/audit.key", ""},
        {"key missing, audit files", {{"audit/06041435.052", "x"}}, QX_ENOENT, false, "audit/06041435.052",
         "ausente e ha arquivos cifrados"},
        {"key missing, a damaged audit file set aside", {{"audit/06041435.052.danificado.1", "x"}}, QX_ENOENT, false,
         "audit/06041435.052.danificado.1", "ausente e ha arquivos cifrados"},
        {"key missing, retry file", {{"tmp/052/retry/EMPRESA1_000042_0604.mr", "x"}}, QX_ENOENT, false,
         "tmp/052/retry/EMPRESA1_000042_0604.mr", "Restaure a chave do backup"},
        {"key missing, pending retry file", {{"tmp/052/retry/pend/EMPRESA1_000042_0604.mr", "x"}}, QX_ENOENT,
         false, "tmp/052/retry/pend/EMPRESA1_000042_0604.mr", "ausente"},
        {"key of the wrong size", {{"config/audit.key", "short"}}, QX_EINTEGRITY, false, "config/audit.key",
         "invalida (nao tem 32 bytes)"},
        {"key file is a directory", {{"config/audit.key/x", "x"}}, QX_EISDIR, false, "config/audit.key",
         "ilegivel"},
    };
    // Each case starts with config, audit and tmp removed, so no file from the previous case
    // counts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* d : {"config", "audit", "tmp"}) std::filesystem::remove_all(d);
        for (const auto& [path, content] : c.files) dir_.write(path, content);
        AuditKey key;
        const InstallationKeyCheck r = load_installation_key(installation_key_paths(), key);
        EXPECT_EQ(r.status, c.status) << qx_status_name(r.status);
        EXPECT_EQ(r.created, c.created);
        // The key is expected to be usable exactly when the status is QX_OK, so a refused key
        // leaves out unusable.
        EXPECT_EQ(key.valid(), c.status == QX_OK);
        EXPECT_EQ(r.file, c.file);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        // The operator text must fit the 256-byte text field of an operator message file.
        EXPECT_LT(r.message.size(), 256u) << "fits an operator message file";
        if (c.status == QX_OK) {
            EXPECT_EQ(r.message, "");
        } else {
            // Nothing was put in the key's place.
            struct stat st {};
            // A refused key must leave the key file as found: still absent after QX_ENOENT, still
            // "short" after QX_EINTEGRITY.
            if (c.status == QX_ENOENT) EXPECT_NE(::stat("config/audit.key", &st), 0);
            if (c.status == QX_EINTEGRITY) EXPECT_EQ(dir_.read("config/audit.key"), "short");
        }
    }
}

// The audit directory of the configuration is the one looked at.
TEST_F(InstallationKeyTest, TheConfiguredAuditDirectoryCounts)
{
    ASSERT_EQ(qx::make_dirs("config"), QX_OK);
    // The configured directory starts with "/taqel/./", yet the file is expected as
    // "outro/06041435.052", so that prefix resolves to the base directory.
    ASSERT_EQ(qx::ini::write_string("config/audit.ini", "Geral", "DiretorioAudit", "/taqel/./outro"), QX_OK);
    dir_.write("outro/06041435.052", "x");
    AuditKey key;
    const InstallationKeyCheck r = load_installation_key(installation_key_paths(), key);
    EXPECT_EQ(r.status, QX_ENOENT);
    EXPECT_EQ(r.file, "outro/06041435.052");
}

// An audit file of text records enciphered with key, as the module writes it.
std::string audit_file_bytes(const AuditKey& key, const std::string& name, int records)
{
    // Each record is a 2-byte little-endian length, the 8-character time, a 0 byte and the text,
    // enciphered in place with the file name and the record's offset.
    std::string file;
    for (int i = 0; i < records; ++i) {
        std::string text = "Versao 6.2.2.10 ativado corretamente... " + std::to_string(i);
        const std::uint64_t offset = file.size();
        EXPECT_EQ(audit_crypt(key, name, offset, "10:20:30", reinterpret_cast<std::uint8_t*>(text.data()), text.size()),
                  QX_OK);
        std::uint8_t len[2];
        // 9 counts the time and its 0 byte. The first text has 41 characters, so its length is 50
        // and the second record starts at offset 52.
        qx::put_le16(len, static_cast<std::uint16_t>(9 + text.size()));
        file.append(reinterpret_cast<const char*>(len), 2).append("10:20:30").append(1, '\0').append(text);
    }
    return file;
}

// A key of the right size that deciphers none of the audit files (altered,
// or another installation's) stops the module as well; the key that did
// passes, also beside a file renamed since it was written, and so does any
// key while no file can be judged.
TEST_F(InstallationKeyTest, AKeyThatDoesNotDecipherTheAuditFilesIsRefused)
{
    // right holds the bytes 0x30 to 0x4F. altered flips bytes 12 to 19 and keeps the size, so it
    // passes the size check and fails only when deciphering.
    std::string right(32, '\0'), altered;
    for (std::size_t i = 0; i < right.size(); ++i) right[i] = static_cast<char>(0x30 + i);
    altered = right;
    for (std::size_t i = 12; i < 20; ++i) altered[i] = static_cast<char>(~altered[i]);
    AuditKey key;
    // Every case's audit files are enciphered with this key, whatever key file the case writes.
    ASSERT_EQ(AuditKey::from_bytes(reinterpret_cast<const std::uint8_t*>(right.data()), right.size(), key), QX_OK);
    struct Case {
        const char* name;
        const std::string& key_file;
        std::string older, newer;  // audit files 06041435.052 and 06051000.052
        QxStatus status;
    } cases[] = {
        {"the installation's key", right, audit_file_bytes(key, "06041435.052", 3),
         audit_file_bytes(key, "06051000.052", 3), QX_OK},
        {"altered key", altered, audit_file_bytes(key, "06041435.052", 3), audit_file_bytes(key, "06051000.052", 3),
         QX_EBADMSG},
        {"altered key, newest file empty", altered, audit_file_bytes(key, "06041435.052", 3), "", QX_EBADMSG},
        {"altered key, no record to judge", altered, "", "", QX_OK},
        {"the installation's key, one file renamed since", right, audit_file_bytes(key, "06041435.052", 3),
         audit_file_bytes(key, "06041436.052", 3), QX_OK},
        {"altered key, one file renamed since", altered, audit_file_bytes(key, "06041435.052", 3),
         audit_file_bytes(key, "06041436.052", 3), QX_EBADMSG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // tmp is not cleared because no case here writes retry files.
        for (const char* d : {"config", "audit"}) std::filesystem::remove_all(d);
        dir_.write("config/audit.key", c.key_file);
        dir_.write("audit/06041435.052", c.older);
        dir_.write("audit/06051000.052", c.newer);
        AuditKey loaded;
        const InstallationKeyCheck r = load_installation_key(installation_key_paths(), loaded);
        EXPECT_EQ(r.status, c.status) << qx_status_name(r.status);
        EXPECT_EQ(loaded.valid(), c.status == QX_OK);
        EXPECT_EQ(dir_.read("config/audit.key"), c.key_file) << "the key file is left as it is";
        if (c.status != QX_OK) {
            // The named file is the newest audit file that holds records. That is 06051000.052
            // unless that file is empty, in which case it is 06041435.052.
            EXPECT_EQ(r.file, c.newer.empty() ? "audit/06041435.052" : "audit/06051000.052");
            EXPECT_NE(r.message.find("nao decifra os arquivos da instalacao"), std::string::npos) << r.message;
            EXPECT_LT(r.message.size(), 256u) << "fits an operator message file";
        }
    }
}

}  // namespace
}  // namespace taq
