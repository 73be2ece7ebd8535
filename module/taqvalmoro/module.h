// The module's state: one object that main creates and every handler
// receives. Everything in it is touched only under the module lock, except
// during inicializa, which runs before the threads exist.
#pragma once

#include "interpdv/pdv_channel.h"
#include "emv_util/emv_util.h"
#include "intercom/host_channel.h"
#include "nbibllog/nbibllog.h"
#include "retry/retry_scheduler.h"
#include "qx_clock.h"
#include "qx_status.h"
#include "taqvalmoro/companies.h"
#include "taqvalmoro/context.h"
#include "taqvalmoro/establishment_vector.h"
#include "taqvalmoro/parked.h"
#include "taqvalmoro/pdv_record.h"
#include "taqvalmoro/timeouts.h"
#include "taqvalmoro/txrec.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taq {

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

class Outbox;

// What the module runs on: the clock and its two channels to the switch.
struct Environment {
    qx::Clock& clock;
    PdvChannel& pdv;
    HostChannel& host;
    bool console_trace = false;
    // The retry scheduler of the reversals; none: reversals are sent once.
    retry::RetryScheduler* retry = nullptr;
    // Where the receiving threads' sends wait for the module lock to be
    // released; none: they are sent at once. pdv and host are its channels.
    Outbox* outbox = nullptr;
};

struct Module;

// The handlers the spine dispatches to. Each defaults to the module's own
// handler; tests replace them to watch the dispatch.
struct ModuleHandlers {
    std::function<void(Module&)> transaction;        // type 1, other subtypes: trata_trn_pdv
    std::function<void(Module&)> terminal_service;   // type 1, subtypes 1 and 3
    std::function<void(Module&)> terminal_closing;   // type 1, subtypes 2 and 4
    std::function<void(Module&)> undo_last;          // type 2
    std::function<void(Module&)> confirmation;       // type 128: trata_confirmacao_pdv
    std::function<void(Module&)> non_confirmation;   // type 129: trata_nao_confirmacao_pdv
    std::function<void(Module&)> pending_confirmation;  // type 134: TrataConfirmacaoPendencia
    std::function<void(Module&)> pending_undo;       // type 135
    std::function<void(Module&)> host_message;       // trata_msg_host
    // cancela_transacao (time-out index, reason): ends the entry at index.
    std::function<void(Module&, std::size_t, int)> cancel;
    // Reversal (NSU, company code, date, reschedule).
    std::function<void(Module&, const std::string&, const std::string&, const std::string&, bool)> reversal;
    // Re-opening rule of a company slot.
    std::function<void(Module&, std::size_t)> reopen;
    // What abre_pdv starts once a company slot exists: the BIN list for the
    // switch (EnviaBinsGerPdv), the company's EMV parameter files, and the
    // terminal opening (solicita_abertura; false when it was not sent).
    std::function<void(Module&, std::size_t)> send_bin_list;
    std::function<void(Module&, std::size_t)> write_emv_files;
    std::function<bool(Module&, std::size_t)> solicita_abertura;
    // What trata_trn_pdv hands over: parking a request while its company's
    // opening is under way (0 parked; else the reply was already sent), the
    // BIN query of a terminal (TrataConsultaBins) and the forced table load
    // (EnviaCargaForcada).
    std::function<int(Module&, std::size_t)> park_request;
    std::function<void(Module&)> consulta_bins;
    std::function<void(Module&, std::size_t)> forced_load;
    // Table load from the host: SolicitaCargaTabelas (the next page request)
    // and the 0810 of a load page (true when the load handled it).
    std::function<void(Module&, std::size_t)> request_table_load;
    std::function<bool(Module&, std::size_t)> table_load_page;
    // Per-bit parts of a table load in a host answer: the table code of bit
    // 71 (PegaCodTabela), the load number of bit 81 (PegaNumCarga) and the
    // table data of bits 62/63 of an 0810 (PegaDadosTabelas).
    std::function<void(Module&, std::size_t, std::string_view)> table_code;
    std::function<void(Module&, std::size_t, std::string_view)> load_number;
    std::function<void(Module&, std::size_t, int, std::string_view)> table_data;
    // The host's 0430: the pending reversal advice of (company, NSU, MMDD)
    // is no longer retried.
    std::function<void(Module&, const std::string&, const std::string&, const std::string&)> cancel_retry;
    // Registers a reversal (company, NSU, MMDD) with the retry scheduler.
    std::function<void(Module&, const std::string&, const std::string&, const std::string&)> schedule_retry;
    // The start-up rule applied to every log record of today and yesterday;
    // returns the scan's bits (rewrite the record, stop the day).
    std::function<int(Module&, std::span<std::uint8_t>, std::span<std::uint8_t>, std::string_view)> startup_scan;
};
ModuleHandlers default_handlers();

struct Module {
    explicit Module(Environment env);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    Environment env;
    ModuleHandlers handlers;

    std::mutex lock;                 // the module lock
    std::atomic<bool> stop{false};   // never raised by the module itself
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
    TxRecordPair spare;              // spare pair of the host handler
    OutgoingHostMessage out;         // the host message being built
    std::optional<std::size_t> current_company;

    CompanyTable companies;
    ParkedRequests parked;
    EstablishmentVector last_transactions;  // per establishment, for host bit 126
    TimeoutTable timeouts;
    // The transaction log of the switch (none when its definition failed).
    std::unique_ptr<nbibllog::LogDefinition> log;

    std::uint32_t reversal_counter = 980000;
    int reopen_phase = 0;
};

// Reversal counter: 980000 + 60 * hour + minute of the local time.
void set_reversal_counter(Module& m);
// The NSU for the next 0420 reversal; afterwards the counter moves on, from
// 999999 back to 980000.
std::uint32_t next_reversal_nsu(Module& m);

// Time-out sweep: every entry whose expiry is earlier than now is cancelled
// with reason 5 and reversed, in table order.
void timeout_sweep(Module& m);
// Daily re-opening check: every open company repeats its terminal opening at
// the first second after 08:00:00.
void daily_reopen_check(Module& m);
// One tick of the main loop (under the module lock).
void main_loop_tick(Module& m);

// Clears every shared buffer of the module (request, reply, context,
// records, outgoing message) after a message or event was handled.
void clear_after_message(Module& m);

// Handles the request in m.request (under the module lock), then clears the
// shared buffers.
void handle_pdv_request(Module& m);
// Handles the host message in m.host_message (under the module lock), then
// clears the shared buffers.
void handle_host_message(Module& m);

// Defines the switch's transaction log for the module's records ("dat",
// 214 + 42 bytes, network 52, the card region scrambled) into m.log; false
// (and no log) when the definition fails.
bool define_transaction_log(Module& m);
// Start-up scan of the log records of today and yesterday with the start-up
// rule of the handlers.
void startup_log_scan(Module& m);
// Inserts m.current into the log under a new NSU: the log writes the NSU,
// the date MMDD and the time hhmmss into the record and, where m.out has
// their positions, into the host message. QX_ENOSYS without a log.
QxStatus log_insert_current(Module& m);
// Rewrites a record pair (its company, establishment, NSU and date are read
// from the record).
QxStatus log_rewrite(Module& m, const TxRecordPair& pair);
// Reads the pair of an NSU of a company and day (MMDD).
QxStatus log_read(Module& m, std::string_view company, std::string_view nsu, std::string_view mmdd,
                  TxRecordPair& pair);

// TabEstab: registers the establishment code of every company of
// "config/valmoro.ini" (section GERAL stands for company "00000000") with the
// transaction log.
int tab_estab_thread(Module& m);
// Thread bodies; they return when the stop flag is raised or the channel ends.
int rx_pdv_thread(Module& m);
int rx_host_thread(Module& m);

}  // namespace taq
