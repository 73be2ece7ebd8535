// PDV queue interface: names, flags, the bind order of start-up, the reading
// loop of the PDV thread and the serialised reply sender with its retries.
#include "interpdv/pdv_queues.h"

#include "qx_file.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"
#include "rot_aux/console.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace taq {

namespace {

constexpr const char* kCtx = "INTERPDV";
constexpr int kAuditToPdv = 49;
constexpr int kAuditFromPdv = 50;
constexpr std::size_t kShortAudit = 30;
// A reply waits at most this many pauses for the reply queue.
constexpr int kSendAttempts = 20;
// Room kept in a datagram for the framing's own header.
constexpr std::uint32_t kFramingRoom = 16;
// Where a framed reply names its terminal and company: the 2-byte prefix,
// then the reply record, whose header holds them at offsets 4 and 20.
constexpr std::size_t kFrameTerminal = 2 + 4, kFrameCompany = 2 + 20, kFrameCodeLen = 8;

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
    close_replies();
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
    const auto wait_start = std::chrono::steady_clock::now();
    auto next_report = wait_start + wait_report_every_;
    bool reported = false;
    for (;;) {
        int rc = QX_OK;
        {
            std::lock_guard<std::mutex> g(send_lock_);
            rc = QX_MsgQueueOpen(&reply_, reply_name_.c_str(), open_flags_);
            if (rc == QX_OK) {
                reopen_ = false;
                break;
            }
            if (shut_) {
                reopen_ = true;
                return;
            }
        }
        // The wait is told, never silent: the switch may be down, or its
        // queue may belong to a user the module cannot write to.
        if (const auto now = std::chrono::steady_clock::now(); wait_report_ && now >= next_report) {
            wait_report_(reply_name_, rc, std::chrono::duration_cast<std::chrono::milliseconds>(now - wait_start));
            next_report = now + wait_report_every_;
            reported = true;
        }
        std::this_thread::sleep_for(pause_);
    }
    // A wait that was told is told to be over.
    if (reported)
        wait_report_(reply_name_, QX_OK,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait_start));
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
    std::vector<Report> reports;
    int rc = QX_OK;
    {
        std::unique_lock<std::mutex> lk(line_m_);
        if (closed_) {
            // The end of the process: nobody is left to wait for.
            lk.unlock();
            std::lock_guard<std::mutex> h(send_lock_);
            return EnviaPdvQueue(control, data, length);
        }
        // Straight out when nothing waits before it and the queue takes it
        // at once; the sending thread holds the send lock only while it
        // holds a message, so the lock is free here.
        if (line_.empty() && !sending_ && !away_) {
            std::unique_lock<std::mutex> h(send_lock_, std::try_to_lock);
            if (h.owns_lock() && can_send_now(length)) {
                rc = EnviaPdvQueue(control, data, length);
                if (rc == QX_OK) return QX_OK;
                note_failure_locked(rc, reports);
            }
        }
        Waiting w;
        w.control = control;
        if (length != 0) w.bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
        w.deadline = std::chrono::steady_clock::now() + kSendAttempts * pause_;
        if (line_.size() + (sending_ ? 1 : 0) >= line_max_replies_ || line_bytes_ + length > line_max_bytes_) {
            drop_locked(w, "fila de espera de respostas cheia", reports);
            rc = QX_ENOBUFS;
        } else if (!start_sender_locked()) {
            drop_locked(w, "sem a linha de envio (thread nao criada)", reports);
            rc = QX_ENOMEM;
        } else {
            line_bytes_ += w.bytes.size();
            line_.push_back(std::move(w));
            line_cv_.notify_all();
            rc = QX_OK;
        }
    }
    write_reports(reports);
    return rc;
}

bool PdvQueues::can_send_now(std::uint32_t length)
{
    if (reply_ == nullptr || reopen_) return false;
    if (std::uint64_t{length} + kFramingRoom > QX_MsgQueueSplitSize(reply_)) return false;
    pollfd p{QX_MsgQueueNativeHandle(reply_), POLLOUT, 0};
    // A queue in error fails the write at once, which is no wait either.
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

bool PdvQueues::start_sender_locked()
{
    if (sender_.joinable()) return true;
    try {
        sender_ = std::thread([this] { sender_loop(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void PdvQueues::sender_loop()
{
    std::unique_lock<std::mutex> lk(line_m_);
    for (;;) {
        line_cv_.wait(lk, [this] { return closing_ || !line_.empty(); });
        if (line_.empty()) break;
        std::vector<Report> reports;
        Waiting w = std::move(line_.front());
        line_.pop_front();
        line_bytes_ -= w.bytes.size();
        if (std::chrono::steady_clock::now() >= w.deadline) {
            drop_locked(w, nullptr, reports);
            lk.unlock();
            write_reports(reports);
            lk.lock();
            continue;
        }
        sending_ = true;
        lk.unlock();
        int rc;
        {
            std::lock_guard<std::mutex> h(send_lock_);
            rc = EnviaPdvQueue(w.control, w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
            // The switch's reply queue refused the write or is gone: a switch
            // that restarted has its new queue already, so the queue is
            // reopened and the message sent again at once, without waiting
            // out the pause (once per message; a switch that is really away
            // gets the pauses).
            if (rc != QX_OK && pdv_peer_gone(rc) && !w.retried_at_once) {
                w.retried_at_once = true;
                rc = EnviaPdvQueue(w.control, w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()));
            }
        }
        lk.lock();
        sending_ = false;
        if (rc == QX_OK) {
            qx::secure_zero(w.bytes.data(), w.bytes.size());
            note_delivery_locked(reports);
        } else {
            note_failure_locked(rc, reports);
            if (closing_) {
                // The end: what the queue does not take now is not waited for.
                drop_locked(w, "o modulo esta encerrando", reports);
                while (!line_.empty()) {
                    line_bytes_ -= line_.front().bytes.size();
                    drop_locked(line_.front(), "o modulo esta encerrando", reports);
                    line_.pop_front();
                }
            } else {
                line_bytes_ += w.bytes.size();
                line_.push_front(std::move(w));
            }
        }
        lk.unlock();
        write_reports(reports);
        lk.lock();
        if (rc != QX_OK) line_cv_.wait_for(lk, pause_, [this] { return closing_; });
    }
}

void PdvQueues::note_failure_locked(int rc, std::vector<Report>& reports)
{
    if (away_) return;
    away_ = true;
    away_since_ = std::chrono::steady_clock::now();
    dropped_ = 0;
    const long long bound = static_cast<long long>((kSendAttempts * pause_).count());
    reports.push_back({qx_fmt("Fila de respostas ao PDV %s indisponivel (Erro - DosWriteQueue %d): cada resposta "
                              "aguarda ate %lld ms fora do processamento",
                              reply_name_.c_str(), rc, bound),
                       false});
}

void PdvQueues::note_delivery_locked(std::vector<Report>& reports)
{
    if (!away_) return;
    if (dropped_ == 0) {
        const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - away_since_);
        reports.push_back({qx_fmt("Fila de respostas ao PDV %s de volta apos %lld ms; nenhuma resposta descartada",
                                  reply_name_.c_str(), static_cast<long long>(away.count())),
                           false});
    } else {
        outage_report_locked(false, reports);
    }
    away_ = false;
    dropped_ = 0;
}

void PdvQueues::outage_report_locked(bool at_end, std::vector<Report>& reports)
{
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - away_since_);
    reports.push_back({qx_fmt("Fila de respostas ao PDV %s indisponivel por %lld s%s: %llu respostas descartadas, "
                              "os PDVs ficaram sem resposta (detalhes no audit)",
                              reply_name_.c_str(), static_cast<long long>(secs.count()),
                              at_end ? " ate o encerramento do modulo" : "",
                              static_cast<unsigned long long>(dropped_)),
                       true});
}

void PdvQueues::drop_locked(Waiting& w, const char* why, std::vector<Report>& reports)
{
    if (!away_) {
        // Dropped without a failed write (the line was full): the queue is
        // as good as away until it takes a message again.
        away_ = true;
        away_since_ = std::chrono::steady_clock::now();
        dropped_ = 0;
    }
    std::string reason = why != nullptr ? why
                                        : qx_fmt("fila %s indisponivel por mais de %lld ms", reply_name_.c_str(),
                                                 static_cast<long long>((kSendAttempts * pause_).count()));
    if (w.control != 0) {
        reports.push_back({qx_fmt("Pedido de controle %d ao PDV descartado: %s", w.control, reason.c_str()), false});
    } else {
        ++dropped_;
        auto code = [&w](std::size_t off) {
            if (w.bytes.size() < off + kFrameCodeLen) return std::string("?");
            std::string c(reinterpret_cast<const char*>(w.bytes.data() + off), kFrameCodeLen);
            for (char& ch : c)
                if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = ' ';
            return c;
        };
        reports.push_back({qx_fmt("Resposta ao PDV descartada [Terminal %s || Empresa %s]: %s",
                                  code(kFrameTerminal).c_str(), code(kFrameCompany).c_str(), reason.c_str()),
                           false});
    }
    qx::secure_zero(w.bytes.data(), w.bytes.size());
}

void PdvQueues::write_reports(std::vector<Report>& reports)
{
    for (const Report& r : reports) {
        if (r.to_operator) TQ_TRACE_AUDIT(kCtx, "EnviaMensagemPdv", r.text);
        else qx_audit_text(r.text, kCtx, "EnviaMensagemPdv", __FILE__, __LINE__);
    }
    reports.clear();
}

void PdvQueues::close_replies()
{
    std::vector<Report> reports;
    {
        std::unique_lock<std::mutex> lk(line_m_);
        if (closed_) return;
        closing_ = true;
        line_cv_.notify_all();
        if (sender_.joinable()) {
            lk.unlock();
            sender_.join();
            lk.lock();
        }
        closed_ = true;
        if (away_ && dropped_ != 0) outage_report_locked(true, reports);
        away_ = false;
        dropped_ = 0;
    }
    write_reports(reports);
}

std::size_t PdvQueues::waiting() const
{
    std::lock_guard<std::mutex> g(line_m_);
    return line_.size() + (sending_ ? 1 : 0);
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
        // A plain trace: the outage it starts is reported once, by the line
        // (an operator message per attempt would bury the console).
        TQ_TRACE_PLAIN(20, kCtx, "EnviaPdvQueue", qx_fmt("Erro - DosWriteQueue %d", rc));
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
