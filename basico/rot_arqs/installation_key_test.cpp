#include "rot_arqs/installation_key.h"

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
    InstallationKeyTest() : chdir_(dir_.path()) { qx::ini::clear_cache(); }
    ~InstallationKeyTest() override { qx::ini::clear_cache(); }
    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
};

// Who may get a new key: only an installation with nothing enciphered yet.
TEST_F(InstallationKeyTest, AKeyIsMadeOnlyWhenNothingDependsOnIt)
{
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
        {"key missing, retry file", {{"tmp/052/retry/EMPRESA1_000042_0604.mr", "x"}}, QX_ENOENT, false,
         "tmp/052/retry/EMPRESA1_000042_0604.mr", "Restaure a chave do backup"},
        {"key missing, pending retry file", {{"tmp/052/retry/pend/EMPRESA1_000042_0604.mr", "x"}}, QX_ENOENT,
         false, "tmp/052/retry/pend/EMPRESA1_000042_0604.mr", "ausente"},
        {"key of the wrong size", {{"config/audit.key", "short"}}, QX_EINTEGRITY, false, "config/audit.key",
         "invalida (nao tem 32 bytes)"},
        {"key file is a directory", {{"config/audit.key/x", "x"}}, QX_ERROR_GENERIC, false, "config/audit.key",
         "ilegivel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* d : {"config", "audit", "tmp"}) std::filesystem::remove_all(d);
        for (const auto& [path, content] : c.files) dir_.write(path, content);
        AuditKey key;
        const InstallationKeyCheck r = load_installation_key(installation_key_paths(), key);
        EXPECT_EQ(r.status, c.status) << qx_status_name(r.status);
        EXPECT_EQ(r.created, c.created);
        EXPECT_EQ(key.valid(), c.status == QX_OK);
        EXPECT_EQ(r.file, c.file);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        EXPECT_LT(r.message.size(), 256u) << "fits an operator message file";
        if (c.status == QX_OK) {
            EXPECT_EQ(r.message, "");
        } else {
            // Nothing was put in the key's place.
            struct stat st {};
            if (c.status == QX_ENOENT) EXPECT_NE(::stat("config/audit.key", &st), 0);
            if (c.status == QX_EINTEGRITY) EXPECT_EQ(dir_.read("config/audit.key"), "short");
        }
    }
}

// The audit directory of the configuration is the one looked at.
TEST_F(InstallationKeyTest, TheConfiguredAuditDirectoryCounts)
{
    ASSERT_EQ(qx::make_dirs("config"), QX_OK);
    ASSERT_EQ(qx::ini::write_string("config/audit.ini", "Geral", "DiretorioAudit", "/taqel/./outro"), QX_OK);
    dir_.write("outro/06041435.052", "x");
    AuditKey key;
    const InstallationKeyCheck r = load_installation_key(installation_key_paths(), key);
    EXPECT_EQ(r.status, QX_ENOENT);
    EXPECT_EQ(r.file, "outro/06041435.052");
}

}  // namespace
}  // namespace taq
