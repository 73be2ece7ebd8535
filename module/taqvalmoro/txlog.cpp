// The module's definition of the switch's transaction log and its start-up
// scan.
#include "taqvalmoro/module.h"

namespace taq {

// Creates a log definition, declares the module's "dat" record type on it with the transaction
// record and index sizes and the complement test, and only then moves it into m.log; if either
// call fails, m.log is left as it was.
bool define_transaction_log(Module& m)
{
    namespace nl = nbibllog;
    std::unique_ptr<nl::LogDefinition> def;
    if (nl::QX_LogInicializa(m.env.clock, def) != QX_OK) return false;
    // Only records of this module have a complementary record.
    nl::HasComplement ours = [](std::span<const std::uint8_t> main) {
        // The size check comes first, so a main record too short to reach module_number (offset
        // 140) has no complement instead of being read past its end.
        return main.size() > txrec::module_number.offset && main[txrec::module_number.offset] == kModuleNumber;
    };
    const QxStatus rc = nl::QX_LogDefineTipo(def.get(), "dat", static_cast<int>(kTxRecordSize), kModuleNumberText,
                                             static_cast<int>(kTxIndexSize), 209, std::move(ours), kModuleNumber, 57,
                                             20, 0, 0);
    if (rc != QX_OK) {
        // A definition whose type could not be declared is finalised here rather than installed.
        nl::QX_LogFinaliza(def);
        return false;
    }
    m.log = std::move(def);
    return true;
}

void startup_log_scan(Module& m)
{
    // Without a defined log there is nothing to scan.
    if (!m.log) return;
    // Each record pair, with its MMDD date, goes to the handlers' startup_scan, whose result is
    // handed back to the scan.
    nbibllog::QX_LogVarreTudo(m.log.get(), 1,
                              [&m](std::span<std::uint8_t> main, std::span<std::uint8_t> cmp, std::string_view mmdd) {
                                  return m.handlers.startup_scan(m, main, cmp, mmdd);
                              });
}

}  // namespace taq
