// The module's records in the switch's transaction log.
#include "txlog/txlog.h"

#include "core/record_observer.h"
#include "qx_file.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/audit_reader.h"
#include "rot_arqs/installation_key.h"
#include "rot_arqs/trace.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <vector>

namespace taq {

namespace {

// The highest index of a log file reserved on a day, as the day's audit
// files name it (read with the installation's key): what the log continues
// above when the file, its mark and the mark's copy were all lost. Files
// that cannot be read are passed over; 0 when none names it.
std::uint64_t reserved_in_audit(const std::string& main_name, std::string_view date)
{
    if (date.size() != 8) return 0;
    const InstallationKeyPaths paths = installation_key_paths();
    AuditKey key;
    if (AuditKey::load(paths.key, key) != QX_OK) return 0;
    std::uint64_t best = 0;
    // Audit files are named by the month, day, hour and minute they start.
    const std::string pattern = std::string(date.substr(4, 4)) + "????.???";
    for (const std::string& name : qx::list_wildcard(paths.audit_dir, pattern)) {
        AuditReader reader(key);
        if (reader.open(paths.audit_dir + "/" + name) != QX_OK) continue;
        AuditRecord rec;
        std::string file, day;
        std::uint64_t hard = 0;
        while (reader.next(rec) == AuditReadResult::Record)
            if (rec.kind == 0 && nbibllog::read_reservation_audit_text(rec.text(), file, day, hard) &&
                file == main_name && day == date)
                best = std::max(best, hard);
    }
    return best;
}

}  // namespace

bool define_transaction_log(Module& m)
{
    namespace nl = nbibllog;
    std::unique_ptr<nl::LogDefinition> def;
    if (nl::QX_LogInicializa(m.env.clock, def) != QX_OK) return false;
    // Only records of this module have a complementary record.
    nl::HasComplement ours = [](std::span<const std::uint8_t> main) {
        return main.size() > txrec::module_number.offset && main[txrec::module_number.offset] == kModuleNumber;
    };
    const QxStatus rc = nl::QX_LogDefineTipo(def.get(), "dat", static_cast<int>(kTxRecordSize), kModuleNumberText,
                                             static_cast<int>(kTxIndexSize), 209, std::move(ours), kModuleNumber, 57,
                                             20, 0, 0);
    if (rc != QX_OK) {
        (void)nl::QX_LogFinaliza(def);  // the definition failed already
        return false;
    }
    def->sync = m.env.sync;
    def->lost_floor = reserved_in_audit;
    m.log = std::move(def);
    return true;
}

}  // namespace taq

namespace taq {

namespace {

// Tells the module's record observer how a write of main ended.
QxStatus observed(Module& m, std::span<const std::uint8_t> main, QxStatus s)
{
    if (m.env.records == nullptr) return s;
    if (s == QX_OK) m.env.records->record_stored(main);
    else m.env.records->record_refused(main, s);
    return s;
}

}  // namespace

QxStatus log_insert_current(Module& m)
{
    namespace nl = nbibllog;
    if (!m.log) return observed(m, m.current.main, QX_ENOSYS);  // no log: nothing can be recorded
    std::uint8_t* rec = m.current.main.data();
    // Every sale inserts: the list stays on the stack.
    std::array<nl::LogOutput, 7> outputs{{
        {2, rec + txrec::nsu.offset},
        {4, rec + txrec::date.offset},
        {10, rec + txrec::time.offset},
    }};
    std::size_t n = 3;
    // The message receives the same values without terminators.
    const std::size_t room = m.out.bytes.size();
    if (m.out.nsu_pos != 0 && m.out.nsu_pos + 6 <= room) outputs[n++] = {1, m.out.bytes.data() + m.out.nsu_pos};
    if (m.out.date_pos != 0 && m.out.date_pos + 4 <= room) outputs[n++] = {3, m.out.bytes.data() + m.out.date_pos};
    if (m.out.time_pos != 0 && m.out.time_pos + 6 <= room) outputs[n++] = {9, m.out.bytes.data() + m.out.time_pos};
    outputs[n++] = {0, nullptr};
    // Codes of 8 characters: kept inside the strings themselves.
    const std::string company(txrec::text(m.current.main, txrec::company));
    const std::string establishment(txrec::text(m.current.main, txrec::establishment));
    const QxStatus s = nl::QX_LogInsereCacheV(m.log.get(), company, establishment, m.current.main, m.current.extra,
                                              "", 0, std::span<const nl::LogOutput>(outputs.data(), n));
    if (s == QX_OK && !m.log_insert_refusals.empty()) {
        // The company's refusals are over: how many requests they cost.
        const std::string prefix = company + "|";
        for (auto it = m.log_insert_refusals.lower_bound(prefix);
             it != m.log_insert_refusals.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
            TQ_TRACE_AUDIT(kModuleContext, "log_insert_current",
                           "Gravacao na Log da empresa " + company + " normalizada: " + std::to_string(it->second) +
                               " transacao(oes) recusada(s) por " + it->first.substr(prefix.size()) + ".");
            it = m.log_insert_refusals.erase(it);
        }
    }
    if (s == QX_OK) m.log_index.record_inserted(m.current.main);
    return observed(m, m.current.main, s);
}

void tell_log_insert_failure(Module& m, QxStatus s, const char* function, std::string_view text)
{
    const std::string company(txrec::text(m.current.main, txrec::company));
    const std::string key = company + "|" + std::string(qx_status_name(s));
    if (++m.log_insert_refusals[key] == 1) TQ_TRACE_AUDIT(kModuleContext, function, text);
    else TQ_AUDIT_TEXT(kModuleContext, function, text);
}

QxStatus log_rewrite(Module& m, const TxRecordPair& pair)
{
    if (!m.log) return observed(m, pair.main, QX_ENOSYS);
    const std::string company(txrec::text(pair.main, txrec::company));
    const std::string establishment(txrec::text(pair.main, txrec::establishment));
    const std::string nsu(txrec::text(pair.main, txrec::nsu));
    const std::string date(txrec::text(pair.main, txrec::date));
    const QxStatus s =
        nbibllog::QX_LogGravaCache(m.log.get(), company, establishment, pair.main, pair.extra, nsu, date, 0);
    if (s == QX_OK) m.log_index.record_rewritten(pair.main);
    return observed(m, pair.main, s);
}

QxStatus log_read(Module& m, std::string_view company, std::string_view nsu, std::string_view mmdd,
                  TxRecordPair& pair)
{
    if (!m.log) return QX_ENOSYS;
    return nbibllog::QX_LogLeCache(m.log.get(), company, "", pair.main, pair.extra, nsu, mmdd);
}

QxStatus log_update(Module& m, std::string_view company, std::string_view nsu, std::string_view mmdd,
                    TxRecordPair& pair, RecordChange change, bool& read)
{
    read = false;
    if (!m.log) return QX_ENOSYS;
    // What the log's callback reaches, behind one reference: the callback
    // then fits inside its std::function, and a host answer allocates
    // nothing for it.
    struct Run {
        RecordChange change;
        bool& read;
        bool changed = false;
        std::exception_ptr failed;
    } run{change, read, false, {}};
    const QxStatus s = nbibllog::QX_LogAtualizaCache(
        m.log.get(), company, "", pair.main, pair.extra, nsu, mmdd, 0,
        [&run](std::span<std::uint8_t>, std::span<std::uint8_t>) {
            run.read = true;
            // The log turns exceptions into a status; the caller's own are
            // handed back to it, with nothing written.
            try {
                run.changed = run.change();
                return run.changed;
            } catch (...) {
                run.failed = std::current_exception();
                return false;
            }
        });
    if (run.failed) std::rethrow_exception(run.failed);
    if (run.changed && s == QX_OK) m.log_index.record_rewritten(pair.main);
    if (run.changed) (void)observed(m, pair.main, s);  // the status goes to the caller
    return s;
}

}  // namespace taq
