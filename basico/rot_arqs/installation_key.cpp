#include "rot_arqs/installation_key.h"

#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/audit_file.h"
#include "rot_arqs/audit_reader.h"
#include "rot_arqs/trace.h"

#include <string>
#include <vector>

namespace taq {

namespace {

std::string joined(const std::string& dir, const std::string& name)
{
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The first file enciphered with the installation key, empty when none.
std::string first_enciphered_file(const InstallationKeyPaths& p)
{
    for (const std::string& name : qx::list_wildcard(p.audit_dir, "????????.???")) return joined(p.audit_dir, name);
    // Damaged audit files set aside by the writer are enciphered too.
    for (const std::string& name : qx::list_wildcard(p.audit_dir, "????????.???.danificado*"))
        return joined(p.audit_dir, name);
    for (const std::string& module : qx::list_wildcard(p.tmp_dir, "???")) {
        const std::string retry = joined(joined(p.tmp_dir, module), "retry");
        for (const std::string& dir : {retry, joined(retry, "pend")}) {
            for (const std::string& name : qx::list_wildcard(dir, "*.mr")) return joined(dir, name);
        }
    }
    return {};
}

// An audit file whose records tell that the key did not encipher them, when
// no other file shows that it did; empty when a file fits the key or none
// can be judged. A file renamed since it was written deciphers to noise
// under any key (its name enters the cipher), so one such file alone does
// not condemn the key. At most kJudged files are read, newest first.
std::string audit_file_of_another_key(const InstallationKeyPaths& p, const AuditKey& key)
{
    constexpr int kJudged = 16;
    std::vector<std::string> names = qx::list_wildcard(p.audit_dir, "????????.???");
    std::string wrong;
    int judged = 0;
    for (auto it = names.rbegin(); it != names.rend() && judged < kJudged; ++it) {
        const std::string path = joined(p.audit_dir, *it);
        switch (audit_key_fits(key, path)) {
        case AuditKeyFit::Fits: return {};
        case AuditKeyFit::WrongKey:
            ++judged;
            if (wrong.empty()) wrong = path;
            break;
        case AuditKeyFit::Unknown: break;
        }
    }
    return wrong;
}

}  // namespace

InstallationKeyPaths installation_key_paths()
{
    InstallationKeyPaths p;
    p.key = qx::framework_path(kAuditKeyPath);
    const std::string ini = qx::framework_path(kAuditIniPath);
    p.audit_dir = qx::framework_path(qx::ini::get_string(ini, "Geral", "DiretorioAudit", kAuditDefaultDir, 1024));
    p.tmp_dir = qx::framework_path("/taqel/./tmp");
    return p;
}

InstallationKeyCheck load_installation_key(const InstallationKeyPaths& paths, AuditKey& out)
{
    InstallationKeyCheck r;
    r.file = paths.key;
    r.status = AuditKey::load(paths.key, out);
    if (r.status == QX_OK) {
        // 32 bytes may still be another key: altered bytes, or the key of
        // another installation. Its audit files tell; with a wrong key the
        // pending reversals would be set aside as unreadable.
        const std::string other = audit_file_of_another_key(paths, out);
        if (other.empty()) return r;
        out.clear();
        r.status = QX_EBADMSG;
        r.file = other;
        r.message = qx_fmt("ERRO: Chave de audit %s nao decifra os arquivos da instalacao (%s): foi alterada ou e de "
                           "outra instalacao. Restaure a chave do backup e reinicie o modulo. Nao gere outra chave.",
                           paths.key.c_str(), other.c_str());
        return r;
    }
    if (r.status == QX_EINTEGRITY) {
        r.message = qx_fmt("ERRO: Chave de audit %s invalida (nao tem 32 bytes). Restaure a chave do backup "
                           "da instalacao e reinicie o modulo. Nao gere outra chave.",
                           paths.key.c_str());
        return r;
    }
    if (r.status != QX_ENOENT) {
        r.message = qx_fmt("ERRO: Chave de audit %s ilegivel (%s). Corrija o arquivo ou suas permissoes e "
                           "reinicie o modulo. Nao gere outra chave.",
                           paths.key.c_str(), std::string(qx_status_name(r.status)).c_str());
        return r;
    }
    const std::string found = first_enciphered_file(paths);
    if (!found.empty()) {
        r.file = found;
        r.message = qx_fmt("ERRO: Chave de audit %s ausente e ha arquivos cifrados com ela (%s). Restaure a "
                           "chave do backup e reinicie o modulo; outra chave perderia audit e estornos pendentes.",
                           paths.key.c_str(), found.c_str());
        return r;
    }
    // A fresh installation: its first key.
    r.status = AuditKey::load_or_create(paths.key, out);
    r.created = r.status == QX_OK;
    if (r.status != QX_OK) {
        r.message = qx_fmt("ERRO: Nao foi possivel criar a chave de audit %s (%s). Verifique o diretorio e "
                           "suas permissoes e reinicie o modulo.",
                           paths.key.c_str(), std::string(qx_status_name(r.status)).c_str());
    }
    return r;
}

}  // namespace taq
