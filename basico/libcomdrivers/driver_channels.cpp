/*
 * Runs, for each network, a pair of channels between this process and a driver's queues: a sending
 * channel whose thread drains a ring of frames and control requests into a transport queue, and a
 * receiving channel whose thread reads the queue into a ring. EnviaDriver writes straight to the
 * queue when nothing is pending and otherwise leaves the frame to the ring and its thread.
 * RecebeDriver and RecebeDriverPronto take ring frames first and may read the queue themselves,
 * taking turns with the receiving thread under rd_m through the thread_reading, consumer_reading
 * and consumers_waiting state and two condition variables. Each channel's handle is swapped under
 * handle_m; a broken queue is closed, then reopened by the sending thread or created again by the
 * receiving thread. stop() raises the stopping flag, stops the rings, shuts down receiving
 * handles, wakes every waiter and joins all threads.
 */
#include "libcomdrivers/driver_channels.h"

#include "libcomdrivers/driver_frame.h"
#include "qx_status.h"
#include "rot_arqs/trace.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

namespace taq {

DriverChannels::DriverChannels(const qx::Clock& clock, QueueTransport& transport)
    : clock_(clock), transport_(transport)
{
}

DriverChannels::~DriverChannels() { stop(); }

int DriverChannels::IniciaComunicacaoDriver(int network, int flags)
{
    // The network is kept as a 16-bit value, so anything outside 0..65535 (say 70000) is refused
    // with a trace and -1.
    if (network < 0 || network > 0xFFFF) {
        TQ_TRACE(kDriverContext, "IniciaComunicacaoDriver", qx_fmt("Rede %d invalida", network));
        return -1;
    }
    const auto net = static_cast<std::uint16_t>(network);
    // The side picks the queue names: the module side sends on the tx queue and receives on the rx
    // queue, and the other side has them swapped.
    const bool module_side = (flags & kDriverFlagModuleSide) != 0;
    std::lock_guard<std::mutex> g(m_);
    // Once stop() has begun, no new pair is made, so no thread can start after the join.
    if (stopping()) return -1;
    // A pair already made for this network and side is reused and its index returned, so calling
    // again starts no more threads.
    for (std::size_t i = 0; i < sending_.size(); ++i) {
        const DriverChannel& s = *sending_[i];
        if (s.network == net && ((s.flags & kDriverFlagModuleSide) != 0) == module_side) return static_cast<int>(i);
    }
    const std::string tx = drvframe::tx_queue_name(net);
    const std::string rx = drvframe::rx_queue_name(net);
    std::unique_ptr<DriverChannel> snd, rcv;
    try {
        // Reserving here, before any thread starts, lets the push_backs at the end go through
        // without allocating once both threads are running.
        sending_.reserve(sending_.size() + 1);
        receiving_.reserve(receiving_.size() + 1);
        snd = std::make_unique<DriverChannel>(clock_, net, flags, true, module_side ? tx : rx);
        rcv = std::make_unique<DriverChannel>(clock_, net, flags, false, module_side ? rx : tx);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // On failure both unique_ptrs free their channels, because no thread has been started yet.
    if (!snd->ring.ready() || !rcv->ring.ready()) return -1;
    snd->peer = rcv.get();
    rcv->peer = snd.get();
    DriverChannel* s = snd.get();
    DriverChannel* r = rcv.get();
    try {
        s->thread = std::thread([this, s] { sending_loop(*s); });
    } catch (const std::system_error&) {
        return -1;
    }
    // If the receiving thread cannot start, the sending thread is stopped through its ring and
    // joined, since destroying a joinable std::thread terminates the process.
    try {
        r->thread = std::thread([this, r] { receiving_loop(*r); });
    } catch (const std::system_error&) {
        s->ring.stop();
        s->thread.join();
        return -1;
    }
    // Two threads per pair; stop() sets the count back to zero.
    threads_ += 2;
    sending_.push_back(std::move(snd));
    receiving_.push_back(std::move(rcv));
    // Both vectors grow together, so this index names the same pair in sending_ and receiving_.
    return static_cast<int>(sending_.size() - 1);
}

// The first channel on the network is returned, whatever its side. The pointer stays usable after
// the lock is released because channels live on the heap, and growing a vector moves only the
// unique_ptrs.
DriverChannel* DriverChannels::find(int network, bool sending) const
{
    std::lock_guard<std::mutex> g(m_);
    const auto& v = sending ? sending_ : receiving_;
    for (const auto& ch : v)
        if (ch->network == network) return ch.get();
    return nullptr;
}

int DriverChannels::EnviaDriver(int network, const void* frame, std::size_t length)
{
    DriverChannel* ch = find(network, true);
    if (!ch) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(frame);
    // A frame must be non-null and hold 1 to kRingBytes bytes.
    const bool valid = bytes != nullptr && length > 0 && length <= kRingBytes;
    {
        std::lock_guard<std::mutex> sl(ch->send_m);
        // A direct write happens only while nothing is unsent, so a frame never passes frames
        // still waiting in the ring.
        if (valid && ch->unsent == 0 && ch->handle != nullptr && !stopping()) {
            if (transport_.write(ch->handle, bytes, static_cast<std::uint32_t>(length)) == QX_OK)
                return static_cast<int>(length);
            // The failed handle is closed so the sending thread opens the queue again; the frame
            // falls through to the ring.
            close_handle(*ch);
        }
        // The count goes up under send_m before the enqueue, so a concurrent caller sees the
        // pending frame and does not write directly.
        ++ch->unsent;
    }
    const int r = ch->ring.enqueue(bytes, length, kEnviaWaitMs);
    // The count is undone and 0 returned when the ring refuses the frame; only a size refusal is
    // traced.
    if (r != QX_OK) {
        {
            std::lock_guard<std::mutex> sl(ch->send_m);
            if (ch->unsent > 0) --ch->unsent;
        }
        if (r == QX_EMSGSIZE)
            TQ_TRACE(kDriverContext, "EnviaDriver",
                     qx_fmt("Quadro de %zu bytes invalido para a rede %d", length, network));
        return 0;
    }
    return static_cast<int>(length);
}

// Control requests travel only through the ring and are never counted in unsent.
int DriverChannels::send_control(int network, int control)
{
    DriverChannel* ch = find(network, true);
    if (!ch) return QX_ENOENT;
    return ch->ring.enqueue_control(control);
}

int DriverChannels::RecebeDriver(int network, void* buffer, std::size_t capacity, int wait_ms)
{
    DriverChannel* ch = find(network, false);
    if (!ch) return -1;
    // With no limit the caller may read the queue itself; otherwise it waits on the ring for at
    // most wait_ms.
    if (wait_ms == kNoLimit) return receive_direct(*ch, static_cast<std::uint8_t*>(buffer), capacity, true);
    std::size_t len = 0;
    const int r = ch->ring.dequeue_into(static_cast<std::uint8_t*>(buffer), capacity, len, wait_ms);
    // An oversize frame is dropped, and this returns 0 just as a timeout does.
    if (r == QX_EMSGSIZE) {
        TQ_TRACE(kDriverContext, "RecebeDriver",
                 qx_fmt("Quadro de %zu bytes maior que o buffer de %zu descartado", len, capacity));
        return 0;
    }
    return r == QX_OK ? static_cast<int>(len) : 0;
}

int DriverChannels::RecebeDriverPronto(int network, void* buffer, std::size_t capacity)
{
    DriverChannel* ch = find(network, false);
    if (!ch) return -1;
    // The -1 for "nothing there" becomes 0, so 0 means either nothing was read or a frame was
    // dropped.
    const int r = receive_direct(*ch, static_cast<std::uint8_t*>(buffer), capacity, false);
    return r > 0 ? r : 0;
}

bool DriverChannels::consumer_holds(const DriverChannel& ch, std::chrono::steady_clock::time_point now)
{
    // A caller keeps the thread off the queue while it reads or waits, and for kConsumerGraceMs
    // after it was last seen.
    return ch.consumer_reading || ch.consumers_waiting > 0 ||
           now - ch.consumer_seen < std::chrono::milliseconds(kConsumerGraceMs);
}

int DriverChannels::receive_direct(DriverChannel& ch, std::uint8_t* buffer, std::size_t capacity, bool wait)
{
    // The caller is here: the thread keeps off the queue for a while.
    auto seen = [&ch] {
        std::lock_guard<std::mutex> g(ch.rd_m);
        ch.consumer_seen = std::chrono::steady_clock::now();
    };
    // A frame from the ring: its length, or 0 for one too long for the
    // caller (dropped with a trace); -1 when the ring is empty.
    auto from_ring = [&]() -> int {
        std::size_t len = 0;
        const int r = ch.ring.dequeue_into(buffer, capacity, len, 0);
        if (r == QX_EMSGSIZE) {
            TQ_TRACE(kDriverContext, "RecebeDriver",
                     qx_fmt("Quadro de %zu bytes maior que o buffer de %zu descartado", len, capacity));
            return 0;
        }
        return r == QX_OK ? static_cast<int>(len) : -1;
    };
    // Transport lengths are 32-bit, so a larger capacity is clamped.
    const auto cap = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, 0xFFFFFFFFu));
    for (;;) {
        if (stopping()) return 0;
        // Frames the thread read while the caller was away come first.
        int got = from_ring();
        if (got >= 0) {
            seen();
            return got;
        }
        QueueHandle h = nullptr;
        {
            std::unique_lock<std::mutex> lk(ch.rd_m);
            if (stopping()) return 0;
            // Only one reader may use the queue at a time, and a null handle means the queue is
            // not there yet.
            if (ch.thread_reading || ch.consumer_reading || ch.handle == nullptr) {
                // Whatever the thread is reading is not there yet.
                if (!wait) return -1;
                // The thread's read ends with its frame in the ring; an
                // unbound queue is the thread's to create.
                ++ch.consumers_waiting;
                // Woken by the thread ending its read, by another caller letting go, or by stop().
                ch.consumer_cv.wait(lk);
                --ch.consumers_waiting;
                continue;
            }
            // Claiming the queue here keeps both the thread and other callers off it until this
            // read ends.
            ch.consumer_reading = true;
            h = ch.handle;
        }
        // The thread puts a frame in the ring before it lets the queue go:
        // one that arrived since the first look is still taken first.
        got = from_ring();
        std::uint32_t n = 0;
        // A frame that arrived in the ring is returned in place of a queue read.
        const int r = got >= 0 ? QX_OK
                      : wait   ? transport_.read(h, buffer, cap, &n)
                               : transport_.try_read(h, buffer, cap, &n);
        {
            std::lock_guard<std::mutex> g(ch.rd_m);
            ch.consumer_reading = false;
            ch.consumer_seen = std::chrono::steady_clock::now();
            // Not broken: a lost single message, an announcement, or an empty queue on a read that
            // does not wait.
            const bool broken = got < 0 && r != QX_OK && r != QX_NEGREQUEST && r != QX_EMSGSIZE &&
                                r != QX_EBADMSG && r != QX_ENOBUFS && !(r == QX_EAGAIN && !wait);
            if (broken && !stopping()) {
                // The thread creates the queue again.
                close_handle(ch);
            }
            // The thread is woken to create the queue again, or so that its final wait for
            // consumer_reading to clear can end during stop().
            if (broken || stopping()) ch.thread_cv.notify_all();
            // One waiting caller can now take its turn at the queue.
            if (ch.consumers_waiting > 0) ch.consumer_cv.notify_one();
        }
        if (got >= 0) return got;
        if (stopping()) return 0;
        if (!wait && r == QX_EAGAIN) return -1;
        if (r == QX_OK) {
            avisa_modo(ch, kTransportQueue);
            // A longer message is cut to capacity; an empty one is traced and the loop reads
            // again.
            if (n > 0) return static_cast<int>(std::min<std::size_t>(n, capacity));
            TQ_TRACE(kDriverContext, "RecebeDriver",
                     qx_fmt("Mensagem de %u bytes da rede %d descartada (%s)", n, ch.network,
                            qx_status_name(QX_EMSGSIZE).data()));
            continue;
        }
        if (r == QX_EMSGSIZE) {
            // Too long for the caller, as a frame from the ring would be.
            TQ_TRACE(kDriverContext, "RecebeDriver",
                     qx_fmt("Quadro da rede %d maior que o buffer de %zu descartado", ch.network, capacity));
            continue;
        }
        if (r == QX_EBADMSG || r == QX_ENOBUFS) {
            // One message was lost; the queue keeps what still waits in it.
            TQ_TRACE(kDriverContext, "RecebeDriver",
                     qx_fmt("Mensagem da rede %d descartada (%s)", ch.network, qx_status_name(r).data()));
            continue;
        }
        // QX_NEGREQUEST (the driver announcing itself) or a broken queue: read again.
    }
}

void DriverChannels::avisa_modo(DriverChannel& ch, int transport)
{
    // The exchange means only a change of transport is traced, so a run of queue reads traces it
    // once.
    if (ch.last_transport.exchange(transport) == transport) return;
    const char* via = transport == kTransportQueue  ? "MsgQueue"
                      : transport == kTransportFile ? "Arquivo"
                                                    : "DESCONHECIDO";
    TQ_TRACE(kDriverContext, "AvisaModo", qx_fmt("Rede %d Via %s", ch.network, via));
}

void DriverChannels::AvisaModo(int channel, int transport)
{
    DriverChannel* ch = nullptr;
    {
        std::lock_guard<std::mutex> g(m_);
        // channel is an index into receiving_; one out of range is ignored.
        if (channel < 0 || static_cast<std::size_t>(channel) >= receiving_.size()) return;
        ch = receiving_[static_cast<std::size_t>(channel)].get();
    }
    avisa_modo(*ch, transport);
}

void DriverChannels::report_undelivered(int network, std::span<const std::uint8_t> frame, const char* function,
                                        const std::string& text)
{
    // With no callback there is a full trace only; with one, a plain trace and then the callback
    // with the frame header, or an empty view for a frame shorter than the header.
    if (!undelivered_) {
        qx_trace(kDriverContext, function, __FILE__, __LINE__, text);
        return;
    }
    qx_trace_plain(kTraceLevel, kDriverContext, function, __FILE__, __LINE__, text);
    std::string_view header;
    if (frame.size() >= drvframe::kFrameHeaderSize)
        header = {reinterpret_cast<const char*>(frame.data() + drvframe::kHeaderOffset), drvframe::kHeaderSize};
    undelivered_(network, header);
}

std::size_t DriverChannels::frames_waiting(int network) const
{
    const DriverChannel* ch = find(network, true);
    // Counts what waits in the network's sending ring, or 0 when the network has no pair.
    return ch == nullptr ? 0 : ch->ring.frames();
}

bool DriverChannels::pause(int ms)
{
    std::unique_lock<std::mutex> lk(pause_m_);
    // Returns true after the full wait and false when stop() cut it short, since wait_for with a
    // predicate returns the predicate's value.
    return !pause_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping(); });
}

void DriverChannels::set_handle(DriverChannel& ch, QueueHandle h)
{
    std::lock_guard<std::mutex> g(ch.handle_m);
    ch.handle = h;
}

void DriverChannels::close_handle(DriverChannel& ch)
{
    QueueHandle h = nullptr;
    {
        // The handle is taken under handle_m but closed outside it, so the transport's close never
        // runs while stop() waits for that lock.
        std::lock_guard<std::mutex> g(ch.handle_m);
        h = ch.handle;
        ch.handle = nullptr;
    }
    if (h) transport_.close(&h);
}

void DriverChannels::sending_loop(DriverChannel& ch)
{
    RingItem item;
    // in_hand keeps a dequeued item across failed passes, so a failed open or write retries the
    // same item and loses nothing.
    bool in_hand = false;
    int delay = 0;
    while (!stopping()) {
        if (delay > 0 && !pause(delay)) break;
        delay = 0;
        if (!in_hand) {
            // Waits without a limit; QX_ESHUTDOWN comes once stop() has stopped the ring.
            const int r = ch.ring.dequeue(item, kNoLimit);
            if (r == QX_ESHUTDOWN) break;
            if (r != QX_OK) {
                delay = kSendRetryMs;
                continue;
            }
            in_hand = true;
        }
        // Released at the end of each pass, before any pause.
        std::unique_lock<std::mutex> sl(ch.send_m);
        // Only a frame was counted in unsent when it entered the ring; a
        // control request is not, and must not free a frame's place.
        auto done = [&] {
            if (item.control == 0 && ch.unsent > 0) --ch.unsent;
            item.clear();
            in_hand = false;
        };
        if (item.control == 0) {
            // Only frames expire: one older than kFrameExpirySeconds is reported as undelivered
            // and dropped, while control requests wait as long as needed.
            const std::int64_t age = clock_.seconds() - item.enqueued;
            if (age > kFrameExpirySeconds) {
                report_undelivered(ch.network, {item.buffer.data(), item.length}, "EnviaDriver",
                                   qx_fmt("Quadro de %zu bytes para a rede %d descartado apos %lld segundos sem entrega",
                                          item.length, ch.network, static_cast<long long>(age)));
                done();
                continue;
            }
        }
        if (ch.handle == nullptr) {
            QueueHandle h = nullptr;
            // The sending side opens the peer's queue and never creates it, and retries after
            // kSendRetryMs.
            if (transport_.open(&h, ch.queue_name, ch.queue_flags) != QX_OK || h == nullptr) {
                delay = kSendRetryMs;
                continue;
            }
            set_handle(ch, h);
            // Every (re)open is announced to the driver before anything else
            // goes out.
            const int c = transport_.write_control(h, kDriverControl4096);
            // QX_ENOSYS means the transport has no control requests, which is not an error.
            if (c != QX_OK && c != QX_ENOSYS) {
                close_handle(ch);
                delay = kSendRetryMs;
                continue;
            }
        }
        int r;
        if (item.control != 0) {
            r = transport_.write_control(ch.handle, item.control);
            if (r == QX_ENOSYS) r = QX_OK;
        } else {
            r = transport_.write(ch.handle, item.buffer.data(), static_cast<std::uint32_t>(item.length));
        }
        // The handle is closed and the item stays in hand, so after the pause it goes out again
        // behind a fresh announcement.
        if (r != QX_OK) {
            close_handle(ch);
            delay = kSendRetryMs;
            continue;
        }
        done();
    }
    // An item still in hand when the loop ends is dropped.
    item.clear();
    // A caller may be writing straight to the queue: the handle goes only
    // once it is done.
    std::lock_guard<std::mutex> sl(ch.send_m);
    close_handle(ch);
}

// After a delivered frame the pause is skipped, so frames already waiting in the queue are read
// back to back.
void DriverChannels::receiving_loop(DriverChannel& ch)
{
    SecretBytes buf;
    bool delivered = false;
    // Ends the thread's turn at the queue; a caller waiting for it goes on.
    auto done_reading = [&ch] {
        std::lock_guard<std::mutex> g(ch.rd_m);
        ch.thread_reading = false;
        if (ch.consumers_waiting > 0) ch.consumer_cv.notify_all();
    };
    while (!stopping()) {
        if (!delivered && !pause(kReceivePauseMs)) break;
        delivered = false;
        // A failed allocation is tried again on the next pass, after the pause.
        if (!buf.ok() && !buf.allocate(kReceiveBufferBytes)) continue;
        QueueHandle handle = nullptr;
        {
            // A caller reads the queue itself or is expected back for the
            // next frame: look again later (sooner when it just left).
            std::unique_lock<std::mutex> lk(ch.rd_m);
            // While a caller keeps the queue, the thread checks again at growing intervals,
            // doubling up to kConsumerCheckMaxMs.
            int check_ms = kConsumerGraceMs;
            for (;;) {
                // A null handle ends the wait at once: creating the queue is the thread's job
                // whatever the caller is doing.
                if (stopping() || ch.handle == nullptr) break;
                const auto now = std::chrono::steady_clock::now();
                if (!consumer_holds(ch, now)) break;
                const bool just_left = !ch.consumer_reading && ch.consumers_waiting == 0;
                if (just_left)
                    ch.thread_cv.wait_until(lk, ch.consumer_seen + std::chrono::milliseconds(kConsumerGraceMs));
                else
                    ch.thread_cv.wait_for(lk, std::chrono::milliseconds(check_ms));
                check_ms = std::min(check_ms * 2, kConsumerCheckMaxMs);
            }
            if (stopping()) break;
            // From here callers see thread_reading and wait for this read.
            ch.thread_reading = true;
            handle = ch.handle;
        }
        if (handle == nullptr) {
            QueueHandle h = nullptr;
            // The receiving side creates its queue; a failure hands the turn back and retries
            // after the pause.
            if (transport_.create(&h, ch.queue_name, ch.queue_flags) != QX_OK || h == nullptr) {
                done_reading();
                continue;
            }
            {
                // rd_m is taken before handle_m, the same order as closing under rd_m below, so
                // the two paths cannot deadlock.
                std::lock_guard<std::mutex> r(ch.rd_m);
                std::lock_guard<std::mutex> g(ch.handle_m);
                ch.handle = h;
            }
            handle = h;
            // stop() may have looked for the handle before it was set.
            if (stopping()) {
                done_reading();
                break;
            }
        }
        std::uint32_t len = 0;
        // This read blocks; stop() ends it by shutting down the handle.
        const int r = transport_.read(handle, buf.data(), static_cast<std::uint32_t>(buf.size()), &len);
        if (r == QX_OK) {
            avisa_modo(ch, kTransportQueue);
            if (len > buf.size()) len = static_cast<std::uint32_t>(buf.size());
            // An empty message is dropped as QX_EMSGSIZE; the ring enqueue waits for room without
            // a limit.
            const int e = len == 0 ? QX_EMSGSIZE : ch.ring.enqueue(buf.data(), len, kNoLimit);
            // The copy in the ring is all that is kept: the read buffer is wiped at once.
            qx::secure_zero(buf.data(), len);
            done_reading();
            if (e == QX_ESHUTDOWN) break;
            if (e != QX_OK)
                TQ_TRACE(kDriverContext, "RecebeDriver",
                         qx_fmt("Mensagem de %u bytes da rede %d descartada (%s)", len, ch.network,
                                qx_status_name(e).data()));
            delivered = true;
            continue;
        }
        // QX_NEGREQUEST is the driver announcing itself; there is nothing to deliver.
        if (r == QX_NEGREQUEST) {
            done_reading();
            continue;
        }
        if (stopping()) {
            done_reading();
            break;
        }
        if (r == QX_EMSGSIZE || r == QX_EBADMSG || r == QX_ENOBUFS) {
            // One message was lost; the queue itself is fine and keeps what
            // is still waiting in it.
            done_reading();
            TQ_TRACE(kDriverContext, "RecebeDriver",
                     qx_fmt("Mensagem da rede %d descartada (%s)", ch.network, qx_status_name(r).data()));
            continue;
        }
        {
            std::lock_guard<std::mutex> g(ch.rd_m);
            close_handle(ch);
        }
        done_reading();
    }
    // A caller may still be inside a read of the queue (stop() has woken
    // it): the handle goes only once it has let go.
    std::unique_lock<std::mutex> lk(ch.rd_m);
    // The thread waits for any caller still reading before closing the handle under it.
    ch.thread_cv.wait(lk, [&ch] { return !ch.consumer_reading; });
    close_handle(ch);
}

// stopping_ is set under pause_m_ so a pause() that has just checked its predicate cannot miss the
// wakeup.
void DriverChannels::stop()
{
    {
        std::lock_guard<std::mutex> g(pause_m_);
        stopping_.store(true);
    }
    pause_cv_.notify_all();
    std::vector<DriverChannel*> all;
    {
        // Channels are gathered under m_, and the joins below run without it held.
        std::lock_guard<std::mutex> g(m_);
        for (auto& c : sending_) all.push_back(c.get());
        for (auto& c : receiving_) all.push_back(c.get());
    }
    for (DriverChannel* c : all) {
        c->ring.stop();
        {
            std::lock_guard<std::mutex> g(c->handle_m);
            // Only receiving handles are shut down, which ends their blocking reads; a sending
            // handle is closed by its own loop.
            if (c->handle && !c->sending) transport_.shutdown(c->handle);
        }
        // Notifying under rd_m means a thread or caller that has just checked its state cannot
        // miss the wakeup.
        std::lock_guard<std::mutex> r(c->rd_m);
        c->thread_cv.notify_all();
        c->consumer_cv.notify_all();
    }
    for (DriverChannel* c : all)
        if (c->thread.joinable()) c->thread.join();
    std::lock_guard<std::mutex> g(m_);
    // Joined threads are no longer joinable, so a second stop(), as from the destructor, joins
    // nothing and only resets the count.
    threads_ = 0;
}

std::size_t DriverChannels::pair_count() const
{
    std::lock_guard<std::mutex> g(m_);
    return sending_.size();
}

std::size_t DriverChannels::thread_count() const
{
    std::lock_guard<std::mutex> g(m_);
    return threads_;
}

std::string DriverChannels::sending_queue_name(int index) const
{
    std::lock_guard<std::mutex> g(m_);
    if (index < 0 || static_cast<std::size_t>(index) >= sending_.size()) return {};
    return sending_[static_cast<std::size_t>(index)]->queue_name;
}

std::string DriverChannels::receiving_queue_name(int index) const
{
    std::lock_guard<std::mutex> g(m_);
    if (index < 0 || static_cast<std::size_t>(index) >= receiving_.size()) return {};
    return receiving_[static_cast<std::size_t>(index)]->queue_name;
}

}  // namespace taq
