// PDV queue interface: names, flags, the bind order of start-up, the reading
// loop of the PDV thread and the serialised reply sender with its retries.
#include "interpdv/pdv_queues.h"

#include "qx_file.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"
#include "rot_aux/console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace taq {

namespace {

constexpr const char* kCtx = "INTERPDV";
constexpr int kAuditToPdv = 49;
constexpr int kAuditFromPdv = 50;
constexpr std::size_t kShortAudit = 30;
constexpr int kSendAttempts = 20;

std::string status_text(int rc)
{
    return std::string(qx_status_name(rc));
}

}  // namespace

std::string base36_suffix(int number)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned v = number < 0 ? 0u : static_cast<unsigned>(number);
    std::string out;
    do {
        out.insert(out.begin(), kDigits[v % 36]);
        v /= 36;
    } while (v != 0 && out.size() < 4);
    return out;
}

std::string pdv_request_queue_name(int module_number)
{
    return "Taqel/queues/pdvwr." + base36_suffix(module_number);
}

std::string pdv_reply_queue_name(int module_number)
{
    return "Taqel/queues/pdvrd." + base36_suffix(module_number);
}

std::uint16_t pdv_reply_prefix(const std::uint8_t* record, std::size_t length)
{
    unsigned v = 0;
    for (std::size_t i = 12; i < 15 && i < length; ++i) {
        if (record[i] < '0' || record[i] > '9') break;
        v = v * 10 + (record[i] - '0');
    }
    return static_cast<std::uint16_t>(v);
}

bool pdv_peer_gone(int rc)
{
    return rc == QX_ECONNREFUSED || rc == QX_ENOENT || rc == QX_ENOTCONN;
}

PdvQueues::PdvQueues()
{
    fail_ = [](std::string_view message) {
        const std::string text(message);
        TQ_TRACE_AUDIT(kCtx, "inicia_comunicacao_pdv", text);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        // Other threads are running: end without running static destructors
        // under their feet.
        std::quick_exit(1);
    };
}

PdvQueues::~PdvQueues()
{
    shutdown();
    QX_MsgQueueClose(&request_);
    std::lock_guard<std::mutex> g(send_lock_);
    QX_MsgQueueClose(&reply_);
}

void PdvQueues::fail(std::string_view message)
{
    fail_(message);
    // A fail function must not come back; if it does, stop here all the same.
    std::abort();
}

void PdvQueues::shutdown()
{
    shut_ = true;
    QX_MsgQueueShutdown(request_);
}

void PdvQueues::inicia_comunicacao_pdv(const QX_BASICO_META& meta, std::size_t size)
{
    console_trace_ = tqtrace_on();
    if (size != sizeof(QX_BASICO_META)) fail("TamMd == sizeof (QX_BASICO_META)");
    request_name_ = pdv_request_queue_name(meta.module_number);
    reply_name_ = pdv_reply_queue_name(meta.module_number);
    full_audit_ = meta.module_kind == 5 || meta.module_kind == 3;
    if (meta.mode != nullptr && std::strcmp(meta.mode, "legado") == 0) {
        create_flags_ = 3;
        open_flags_ = 5;
    } else {
        create_flags_ = 0x41;
        open_flags_ = 0x41;
    }
    const int rc = QX_MsgQueueCreate(&request_, request_name_.c_str(), create_flags_);
    if (rc != QX_OK) {
        TQ_TRACE(kCtx, "inicia_comunicacao_pdv",
                 qx_fmt("Erro na criacao da fila %s (%s)", request_name_.c_str(), status_text(rc).c_str()));
        fail("Rc == QX_OK");
    }
    if (shut_) QX_MsgQueueShutdown(request_);
    if (console_trace_) {
        std::printf("DosCreateQueue WR (%s) rc %d\n", request_name_.c_str(), rc);
        std::printf("Entrando loop DosOpenQueue RD (%s)\n", reply_name_.c_str());
        std::fflush(stdout);
    }
    {
        std::lock_guard<std::mutex> g(send_lock_);
        while (QX_MsgQueueOpen(&reply_, reply_name_.c_str(), open_flags_) != QX_OK) {
            if (shut_) {
                reopen_ = true;
                return;
            }
            std::this_thread::sleep_for(pause_);
        }
        reopen_ = false;
    }
    serialised_send(QX_MSGQ_CONTROL_4096, nullptr, 0);
    if (console_trace_) {
        std::printf("DosOpenQueue RD (%s) rc %d\n", reply_name_.c_str(), 0);
        std::fflush(stdout);
    }
}

std::uint16_t PdvQueues::recebe_pdv(std::uint8_t* buffer, std::size_t capacity)
{
    return receive_request(buffer, capacity, true);
}

std::uint16_t PdvQueues::receive_request(std::uint8_t* buffer, std::size_t capacity, bool wait)
{
    if (buffer == nullptr || capacity == 0) return 0;
    std::memset(buffer, 0, capacity);
    const std::uint32_t cap = capacity > 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(capacity);
    std::uint32_t len = 0;
    for (;;) {
        if (shut_) return 0;
        const int rc = wait ? QX_MsgQueueRead(request_, buffer, cap, &len)
                            : QX_MsgQueueTryRead(request_, buffer, cap, &len);
        if (!wait && rc == QX_EAGAIN) return 0;
        // An empty message is no request; returning 0 would end the PDV
        // thread, so it is skipped.
        if (rc == QX_OK && len == 0) {
            TQ_TRACE(kCtx, "recebe_pdv", "Erro - mensagem vazia recebida do PDV");
            continue;
        }
        if (rc == QX_OK) break;
        if (rc == QX_NEGREQUEST) {
            serialised_send(QX_MSGQ_CONTROL_8192, nullptr, 0);
            continue;
        }
        if (rc == QX_ESHUTDOWN && shut_) return 0;
        const std::string text = qx_fmt("Erro - QX_MsgQueueRead retornou %d", rc);
        TQ_TRACE(kCtx, "recebe_pdv", text);
        qx_audit_text(text, kCtx, "recebe_pdv", __FILE__, __LINE__);
        // A message or datagram too long for the request buffer is a bad
        // request from a peer, not a broken queue: it is dropped and reading
        // goes on (QX_ENOBUFS is the datagram one byte over the limit).
        if (rc == QX_EBADMSG || rc == QX_EMSGSIZE || rc == QX_ENOBUFS) {
            std::memset(buffer, 0, capacity);
            continue;
        }
        fail("Erro critico de leitura em QX_MsgQueueRead");
    }
    const std::size_t audited = full_audit_ ? len : std::min<std::size_t>(len, kShortAudit);
    qx_audit_record(kAuditFromPdv, audited, buffer, kCtx, "recebe_pdv", __FILE__, __LINE__);
    return static_cast<std::uint16_t>(len);
}

void PdvQueues::EnviaMensagemPdv(const std::uint8_t* record, std::uint16_t length)
{
    if (record == nullptr) length = 0;
    const std::uint16_t prefix = pdv_reply_prefix(record, length);
    std::uint8_t* frame = new (std::nothrow) std::uint8_t[std::size_t{length} + 2];
    if (frame == nullptr) {
        TQ_TRACE(kCtx, "EnviaMensagemPdv", "Erro - QX_MemMallocEx");
        fail("Erro - QX_MemMallocEx");
    }
    const std::vector<MaskRange> ranges = audit_mask_ranges(0);
    qx_audit_record(kAuditToPdv, record, length, ranges.data(), ranges.size(), kCtx, "EnviaMensagemPdv",
                    __FILE__, __LINE__);
    frame[0] = static_cast<std::uint8_t>(prefix & 0xFF);
    frame[1] = static_cast<std::uint8_t>(prefix >> 8);
    if (length != 0) std::memcpy(frame + 2, record, length);
    serialised_send(0, frame, std::uint32_t{length} + 2);
    qx::secure_zero(frame, std::size_t{length} + 2);
    delete[] frame;
}

int PdvQueues::serialised_send(int control, const void* data, std::uint32_t length)
{
    std::lock_guard<std::mutex> g(send_lock_);
    int rc = QX_OK;
    bool retried_at_once = false;
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        rc = EnviaPdvQueue(control, data, length);
        if (rc == QX_OK) break;
        // The switch's reply queue refused the write or is gone: a switch
        // that restarted has its new queue already, so the queue is reopened
        // and the reply sent again at once, without waiting out the pause
        // (once per reply; a switch that is really away gets the pauses).
        if (pdv_peer_gone(rc) && !retried_at_once) {
            retried_at_once = true;
            rc = EnviaPdvQueue(control, data, length);
            if (rc == QX_OK) break;
        }
        if (attempt < kSendAttempts) std::this_thread::sleep_for(pause_);
    }
    return rc;
}

int PdvQueues::EnviaPdvQueue(int control, const void* data, std::uint32_t length)
{
    if (reopen_) {
        const int orc = QX_MsgQueueOpen(&reply_, reply_name_.c_str(), open_flags_);
        if (orc != QX_OK) return orc;
        reopen_ = false;
    }
    int rc;
    if (control != 0) {
        rc = QX_MsgQueueWriteControl(reply_, nullptr, 0, control);
        if (rc == QX_ENOSYS) return QX_OK;
    } else {
        rc = QX_MsgQueueWrite(reply_, data, length);
    }
    if (rc != QX_OK) {
        TQ_TRACE(kCtx, "EnviaPdvQueue", qx_fmt("Erro - DosWriteQueue %d", rc));
        QX_MsgQueueClose(&reply_);
        reopen_ = true;
        return rc;
    }
    return QX_OK;
}

std::size_t PdvQueues::receive(std::span<std::uint8_t> buf)
{
    return recebe_pdv(buf.data(), buf.size());
}

std::size_t PdvQueues::try_receive(std::span<std::uint8_t> buf)
{
    return receive_request(buf.data(), buf.size(), false);
}

void PdvQueues::send(std::span<const std::uint8_t> reply)
{
    const std::size_t n = reply.size() > 0xFFFF ? 0xFFFF : reply.size();
    EnviaMensagemPdv(reply.data(), static_cast<std::uint16_t>(n));
}

}  // namespace taq
