// The module's records in the switch's transaction log: its definition and
// the insert, read and rewrite of a record pair.
#pragma once

#include "core/module.h"
#include "qx_status.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace taq {

// Defines the switch's transaction log for the module's records ("dat",
// 214 + 42 bytes, network 52, the card region scrambled) into m.log; false
// (and no log) when the definition fails.
bool define_transaction_log(Module& m);
// Inserts m.current into the log under a new NSU: the log writes the NSU,
// the date MMDD and the time hhmmss into the record and, where m.out has
// their positions, into the host message. QX_ENOSYS without a log.
QxStatus log_insert_current(Module& m);
// An insert of m.current refused by the log with status s: the text is
// audited every time, and goes to the operator's console only the first
// time for the record's company and that status (a full day or a file that
// cannot be written refuses every request alike). The count reaches the
// console once that company's inserts go through again.
void tell_log_insert_failure(Module& m, QxStatus s, const char* function, std::string_view text);
// Rewrites a record pair (its company, establishment, NSU and date are read
// from the record).
QxStatus log_rewrite(Module& m, const TxRecordPair& pair);
// Reads the pair of an NSU of a company and day (MMDD).
QxStatus log_read(Module& m, std::string_view company, std::string_view nsu, std::string_view mmdd,
                  TxRecordPair& pair);
// The change log_update runs on a record: any callable returning bool,
// borrowed for the length of the call (never copied, nothing allocated).
class RecordChange {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, RecordChange> && std::is_invocable_r_v<bool, F&>)
    RecordChange(F&& f)   // implicit: callers pass their lambda as it stands
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(); })
    {
    }
    bool operator()() const { return call_(object_); }

private:
    void* object_;
    bool (*call_)(void*);
};

// Reads the pair of an NSU of a company and day (MMDD) into pair, runs
// change and, when change returns true, rewrites the pair in the slot read,
// all under one hold of the log's file locks: nothing else changes the
// record in between. change runs under those locks and must not use the
// log. read tells whether the pair was read (change is run only then); the
// status is the read's, or the rewrite's once change asked for one. An
// exception from change leaves the record as it was and goes on to the
// caller.
QxStatus log_update(Module& m, std::string_view company, std::string_view nsu, std::string_view mmdd,
                    TxRecordPair& pair, RecordChange change, bool& read);

}  // namespace taq
