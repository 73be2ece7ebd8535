/*
 * Writes operator message files. write shapes the text, hands it to the event log when one is set,
 * stamps it through message_text and passes it to place. place writes a 264-byte record to a
 * temporary file and renames it onto the first free arq_NNNN.msg. prepare runs once per writer,
 * before the first write or short_name, and fixes the short name and base directory used
 * afterwards. lost_ counts the messages not placed since the last one that was.
 */
#include "rot_arqs/operator_message.h"

#include "qx_file.h"
#include "rot_arqs/comuniccnf.h"
#include "rot_arqs/operator_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace taq {


OperatorMessageWriter::OperatorMessageWriter(const qx::Clock& clock, int module_number, std::string identifier)
    : clock_(clock), module_(module_number), identifier_(std::move(identifier))
{
}

void OperatorMessageWriter::prepare()
{
    // call_once makes concurrent first calls share one setup. Every later call sees short_name_
    // and base_ already set.
    std::call_once(once_, [this] {
        // A folder that cannot be made shows in the write that follows.
        (void)qx::make_dirs(qx::framework_path(kOperatorMessageDir));
        short_name_ = module_short_name(clock_, module_, identifier_);
        char cwd[4096];
        // If getcwd fails, base_ stays empty and relative_to_base then leaves paths unchanged.
        if (::getcwd(cwd, sizeof cwd)) base_ = cwd;
    });
}

std::string OperatorMessageWriter::short_name()
{
    prepare();
    return short_name_;
}

std::string OperatorMessageWriter::message_text(const std::tm& now, unsigned long lost, std::string_view text)
{
    char stamp[48];
    // Each field is reduced modulo its printed width, so a large value cannot lengthen the stamp
    // beyond kStampSize.
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d ", now.tm_mday % 100, (now.tm_mon + 1) % 100,
                  (now.tm_year + 1900) % 10000, now.tm_hour % 100, now.tm_min % 100, now.tm_sec % 100);
    std::string note;
    if (lost > 0) note = "[" + std::to_string(lost) + (lost == 1 ? " mensagem perdida] " : " mensagens perdidas] ");
    std::string out;
    // The stamp is added only when the stamp, the note and the whole text fit in 256 bytes. The
    // note is always kept. Example: 12 lost and a 300-byte text give no stamp, a 24-byte note, and
    // the text fitted to 232 bytes as 152 + " ... " + 75.
    if (opmsg::kStampSize + note.size() + text.size() <= opmsg::kTextSize) out = stamp;
    out += note;
    out += fit_text(text, opmsg::kTextSize - std::min(out.size(), opmsg::kTextSize));
    return out;
}

QxStatus OperatorMessageWriter::write(std::string_view text)
{
    prepare();
    const std::string shaped = shape_operator_text(text, base_);
    if (EventLog* events = events_.load()) {
        const MessageKind kind = classify_operator_message(shaped);
        events->send(kind.priority, kind.id, shaped);
    }
    // Only the count read here is subtracted on success, so messages lost by concurrent writes
    // meanwhile stay counted for the next message.
    const unsigned long lost = lost_.load();
    const QxStatus rc = place(message_text(clock_.local(), lost, shaped));
    if (rc == QX_OK) lost_.fetch_sub(lost);  // told; losses since then stay counted
    else lost_.fetch_add(1);
    return rc;
}

QxStatus OperatorMessageWriter::place(std::string_view text)
{
    const std::string dir = qx::framework_path(kOperatorMessageDir);

    unsigned char rec[opmsg::kSize] = {};
    std::memcpy(rec + opmsg::kName, short_name_.data(), std::min(short_name_.size(), opmsg::kNameSize));
    std::memcpy(rec + opmsg::kText, text.data(), std::min(text.size(), opmsg::kTextSize));

    std::string tmp;
    int fd = qx::make_temp_file(dir, "arq_", ".tmp", tmp);
    // Only ENOENT is retried, and only once after the directory is remade.
    if (fd < 0 && errno == ENOENT) {
        // The directory went away since start-up: make it again once.
        (void)qx::make_dirs(dir);  // as above
        fd = qx::make_temp_file(dir, "arq_", ".tmp", tmp);
    }
    if (fd < 0) return qx_status_from_errno(errno);
    bool ok = qx::write_all(fd, rec, sizeof rec);
    if (::close(fd) != 0) ok = false;
    // The temporary file is removed when writing or closing fails, so no partial record is left.
    if (!ok) {
        ::unlink(tmp.c_str());
        return QX_EIO;
    }
    // Names are tried from arq_0000 upward. A taken name moves on to the next one; any other error
    // stops at once. When all 250 are taken, the temporary file is deleted and QX_EEXIST is
    // returned.
    for (int n = 0; n < opmsg::kSlots; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/arq_%04d.msg", n);
        QxStatus rc = qx::rename_no_replace(tmp, dir + name);
        if (rc == QX_OK) return QX_OK;
        if (rc != QX_EEXIST) {
            ::unlink(tmp.c_str());
            return rc;
        }
    }
    ::unlink(tmp.c_str());
    return QX_EEXIST;
}

}  // namespace taq
