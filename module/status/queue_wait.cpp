/*
 * Builds and reports the start-up line for a switch queue that will not open. `queue_wait_text`
 * turns the last attempt's status into that line, using a diagnosis of the queue's socket file.
 * `QueueWaitReport` sends the line on every call to the output stream and as the service status.
 * It sends it to the audit trace only when the cause changes, using `told_rc_` to remember the
 * last cause told.
 */
#include "status/queue_wait.h"

#include "core/module.h"
#include "msgqueue/msgqueue.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace taq::status {

namespace {

// Function name passed to the audit trace with each wait message.
constexpr const char* kFn = "inicia_comunicacao_pdv";

// Returns the account name for `uid`, or "uid N" when the lookup fails or the uid has no entry.
std::string user_name(uid_t uid)
{
    // getpwuid_r with a buffer of its own: start-up has other threads.
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // `found` stays null when no entry exists, which is why it is checked apart from the return
    // value.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
    return "uid " + std::to_string(uid);
}

// Why the queue's socket cannot be opened, from the attempt's status and the
// socket file itself.
std::string cause(const std::string& socket_path, int rc)
{
    // The socket file's state is read once; a failing `stat` means missing, and `st` stays zeroed.
    struct stat st {};
    const bool exists = ::stat(socket_path.c_str(), &st) == 0;
    // `QX_ENOENT` always means missing. Any other status also means missing when the file is
    // absent, except `EACCES`, where an unreadable directory in the path can hide an existing
    // file.
    if (rc == QX_ENOENT || (!exists && rc != QX_EACCES))
        return "nao existe (" + socket_path + "): o switch nao esta no ar; iniciar o switch";
    if (exists && !S_ISSOCK(st.st_mode)) return socket_path + " nao e um socket: remover o arquivo";
    // For `EACCES` on an existing socket, the text names the owner, the mode as four octal digits
    // (0755 prints "0755") and the module's effective user.
    if (rc == QX_EACCES) {
        if (!exists) return "permissao negada no caminho " + socket_path + ": dar acesso ao usuario do modulo";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "permissao negada (" + socket_path + " do usuario " + user_name(st.st_uid) + ", modo " + mode +
               "; o modulo roda como " + user_name(::geteuid()) +
               "): rodar o switch com o usuario ou o grupo do modulo";
    }
    if (rc == QX_ECONNREFUSED)
        return "socket sem servidor (" + socket_path + "): o switch parou ou esta reiniciando";
    // Any other status falls back to its library name followed by the path.
    return std::string(qx_status_name(rc)) + " (" + socket_path + ")";
}

}  // namespace

std::string queue_wait_text(const std::string& queue, int rc, std::chrono::milliseconds waited)
{
    // `duration_cast` truncates, so 9999 ms prints as 9 s.
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (rc == QX_OK) return qx_fmt("Fila %s do switch aberta apos %lld s de espera", queue.c_str(), seconds);
    std::string socket_path;
    // When no socket path can be derived, the queue name itself is checked and shown.
    if (QX_MsgQueueNames(queue.c_str(), nullptr, &socket_path) != QX_OK) socket_path = queue;
    return qx_fmt("Aguardando a fila %s do switch ha %lld s: ", queue.c_str(), seconds) + cause(socket_path, rc);
}

void QueueWaitReport::operator()(const std::string& queue, int rc, std::chrono::milliseconds waited)
{
    const std::string text = queue_wait_text(queue, rc, waited);
    std::fprintf(out_, "taqvalmoro: %s\n", text.c_str());
    std::fflush(out_);
    notifier_.status(rc == QX_OK ? "Iniciando: " + text : text);
    // The stream and the service status get every call, but a repeat of the cause already told
    // stops here. Since `told_rc_` starts at 0, an OK with no earlier wait also stops here.
    if (rc == told_rc_) return;
    // The operator hears of the wait once per cause, and of its end.
    if (rc != QX_OK || told_rc_ != 0) TQ_TRACE_AUDIT(kModuleContext, kFn, text);
    // After an OK, `told_rc_` returns to 0, so a later failure is told again.
    told_rc_ = rc;
}

}  // namespace taq::status
