// The installation key at start-up. The key enciphers the audit payloads and
// (through a derived key) the retry files: a new key cannot read what an
// earlier one wrote, so a key is created only for a fresh installation, one
// that holds no audit file and no retry file yet. A key that is missing
// where such files exist, unreadable or of the wrong size is a fatal
// start-up error, and so is a key that does not decipher the audit files:
// the module must not run (and must not make a new key) until the operator
// restores the key.
#pragma once

#include "qx_status.h"
#include "rot_arqs/audit_cipher.h"

#include <string>

namespace taq {

// Exit code proposed for a module that stops on its installation key.
constexpr int kExitInstallationKey = 1;

struct InstallationKeyPaths {
    std::string key;        // the key file
    std::string audit_dir;  // audit files "MMDDhhmm.NNN"
    std::string tmp_dir;    // retry files "NNN/retry/*.mr" and "NNN/retry/pend/*.mr"
};

// The installation's paths relative to the base directory (made current by
// start-up): "config/audit.key", the audit directory of "config/audit.ini"
// ([Geral] DiretorioAudit, default "audit") and "tmp".
InstallationKeyPaths installation_key_paths();

struct InstallationKeyCheck {
    QxStatus status = QX_OK;  // QX_OK: the key is loaded (or was created)
    bool created = false;     // a fresh installation got its first key
    std::string file;         // the key file, or the enciphered file found
    std::string message;      // operator text (at most 255 characters) when not QX_OK
};

// Loads the installation key into out, creating it only for a fresh
// installation. Not QX_OK means: stop the process with message.
//   QX_ENOENT      key missing while audit or retry files exist (file: one of them)
//   QX_EINTEGRITY  key file of another size than 32 bytes
//   QX_EBADMSG     a key of 32 bytes that deciphers none of the audit files
//                  that can be judged (file: the newest of them)
//   other          key file unreadable (permissions, a directory, I/O), or
//                  a fresh key that could not be written
InstallationKeyCheck load_installation_key(const InstallationKeyPaths& paths, AuditKey& out);

}  // namespace taq
