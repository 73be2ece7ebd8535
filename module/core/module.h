// The module's state: one object that main creates and every handler
// receives. Everything in it is touched only under the module lock; debug
// builds check this where the spine enters a handler (Module::assert_held).
#pragma once

#include "interpdv/pdv_channel.h"
#include "intercom/host_channel.h"
#include "nbibllog/nbibllog.h"
#include "prodtaqel/product_base.h"
#include "retry/retry_scheduler.h"
#include "qx_clock.h"
#include "qx_status.h"
#include "qx_sync_group.h"
#include "core/codes.h"
#include "core/companies.h"
#include "core/ports.h"
#include "core/context.h"
#include "core/establishment_vector.h"
#include "core/log_index.h"
#include "core/parked.h"
#include "core/pdv_record.h"
#include "core/reversal_numbers.h"
#include "core/timeouts.h"
#include "core/txrec.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace taq {

class RecordObserver;  // core/record_observer.h

constexpr int kModuleNumber = 52;
constexpr const char* kModuleNumberText = "052";
constexpr const char* kModuleContext = "taqvalmoro";
constexpr std::size_t kHostMessageMax = 16384;
constexpr std::size_t kTxRecordSize = txrec::kSize;
constexpr std::size_t kTxIndexSize = txrec::kExtraSize;

// A transaction record with its complementary (index) record.
struct TxRecordPair {
    std::array<std::uint8_t, kTxRecordSize> main{};
    std::array<std::uint8_t, kTxIndexSize> extra{};
    void clear();
};

// The host message built for the current request or event (montamsg's
// output), with the positions where the transaction log writes the NSU
// (bit 11), the time hhmmss (bit 12) and the date MMDD (bit 13); 0 when the
// message has no such bit.
struct OutgoingHostMessage {
    std::array<std::uint8_t, kHostMessageMax> bytes{};
    std::size_t length = 0;
    std::size_t nsu_pos = 0;
    std::size_t time_pos = 0;
    std::size_t date_pos = 0;
    // Wipes the message (it carries card data) and the positions.
    void clear();
};

// Holds the sends a thread makes while it holds the module lock until it
// has released the lock (runtime/outbox.h), so that no peer is ever waited
// for under the lock.
class DeferredSends {
public:
    // From now until release(), the calling thread's sends wait.
    virtual void hold() = 0;
    // Sends the calling thread's waiting messages in order.
    virtual void release() = 0;

protected:
    ~DeferredSends() = default;
};

// Holds the thread's sends for its lifetime. Declare it before the module
// lock's guard, so that the lock is released first.
class SendsHeld {
public:
    explicit SendsHeld(DeferredSends* d) : d_(d)
    {
        if (d_ != nullptr) d_->hold();
    }
    ~SendsHeld()
    {
        if (d_ != nullptr) d_->release();
    }
    SendsHeld(const SendsHeld&) = delete;
    SendsHeld& operator=(const SendsHeld&) = delete;

private:
    DeferredSends* d_;
};

// What the module runs on: the clock and its two channels to the switch.
struct Environment {
    qx::Clock& clock;
    PdvChannel& pdv;
    HostChannel& host;
    bool console_trace = false;
    // The retry scheduler of the reversals; none: reversals are sent once.
    retry::RetryScheduler* retry = nullptr;
    // Where the sends made under the module lock wait for it to be
    // released; none: they are sent at once. pdv and host are its channels.
    DeferredSends* outbox = nullptr;
    // The switch's product database as the module sees it; none: products
    // are not looked up.
    prodtaqel::ProductBase* products = nullptr;
    // The group sync of the files the module writes (log records): what a
    // peer hears of is on disk first. none: nothing waits for the disk.
    qx::SyncGroup* sync = nullptr;
    // Told of every record written to the log (core/record_observer.h); none: nobody.
    RecordObserver* records = nullptr;
};

// The module lock: a mutex that, in debug builds, knows which thread holds
// it, so that the code that touches the module's state can check the rule.
class ModuleLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Debug builds: ends the process with a message unless the calling thread
    // holds the lock. Release builds: nothing.
    void assert_held() const;

private:
    std::mutex mutex_;
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_{};
#endif
};

struct Module {
    explicit Module(Environment env);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    Environment env;
    // Set by whoever builds the module (runtime/standard_ports.h) before it
    // handles anything.
    ModulePorts ports;

    ModuleLock lock;                 // the module lock
    // Debug builds: the calling thread must hold the module lock.
    void assert_held() const { lock.assert_held(); }
    std::atomic<bool> stop{false};   // never raised by the module itself
    // A stop was asked for (a stop signal): the main loop finishes the work
    // under way (runtime/drain.h), then raises stop.
    std::atomic<bool> drain_requested{false};
    // The module finishes the work under way and takes no new transaction.
    bool draining = false;
    std::atomic<int> establishments_ready{0};

    PdvRequest request;
    std::array<std::uint8_t, kHostMessageMax> host_message{};
    std::uint16_t host_length = 0;
    PdvReply reply;
    TransactionContext ctx;
    ChipResult chip;                 // the request's decoded chip data
    TxRecordPair current;            // current transaction record
    TxRecordPair undo;               // undo record
    TxRecordPair cancelled;          // cancelled-transaction record
    OutgoingHostMessage out;         // the host message being built
    std::optional<std::size_t> current_company;

    CompanyTable companies;
    ParkedRequests parked;
    EstablishmentVector last_transactions;  // per establishment, for host bit 126
    // By company code, the configuration problem last told to the operator:
    // one message per company and cause, forgotten once the company's
    // configuration reads well again.
    std::map<std::string, std::string> configuration_problems;
    TimeoutTable timeouts;
    // The transaction log of the switch (none when its definition failed).
    std::unique_ptr<nbibllog::LogDefinition> log;
    // What the sale path looks up in the log (a terminal's last transaction,
    // a record by its host NSU), kept from the log's writes.
    LogIndex log_index;
    // Inserts the log refused, by "company|status": the console hears the
    // first of each, the count once the company's inserts go through again.
    std::map<std::string, std::uint64_t> log_insert_refusals;

    std::uint32_t reversal_counter = 980000;
    ReversalNumbers reversal_numbers;  // what the day gave (core/reversal_numbers.h)
    int reopen_phase = 0;
};

// Reversal counter: 980000 + 60 * hour + minute of the local time, or above
// the last reversal NSU given today according to the mark at mark_path
// (empty: none is kept).
void set_reversal_counter(Module& m, const std::string& mark_path = {});
// The NSU for the next 0420 reversal; afterwards the counter moves on, from
// 999999 back to 980000, never to a number given today: none when the day
// has no number left (m.reversal_numbers.exhausted()).
std::optional<std::uint32_t> next_reversal_nsu(Module& m);

// The time-out entry of a transaction record just logged (terminal, NSU,
// company, date, establishment, transaction code), expiring after the
// company's host time-out from now.
TimeoutEntry make_timeout_entry(std::span<const std::uint8_t> rec, const CompanySlot& slot, const qx::Clock& clock);

// Clears every shared buffer of the module (request, host message, reply,
// context, records, outgoing message) after a message or event was handled:
// the one clear between two messages.
void clear_after_message(Module& m);

}  // namespace taq
