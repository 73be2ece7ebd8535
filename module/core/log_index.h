// What the sale path must find in the transaction log, kept in memory so
// that finding it costs the same on a day of a thousand records and on one
// of a million: a terminal's last transaction (the undo of PDV type 2) and
// the record a cancellation or completion refers to by its host NSU.
//
// The index holds, per log day (MMDD), one small entry per record (its
// slot, its NSU, a hash of its company and host NSU), the records of each
// company and terminal in slot order, and how far each day file is known.
// It learns the module's own records from its writes (and from the start-up
// scan); whatever else a day file holds (another module's records, records
// of an earlier run, slots it was never told of) it reads from the file
// itself, once, the first time a lookup meets that part of the file. A day
// met for the first time is read whole on its first lookup.
//
// Every answer is read back from the file through a search, as a search
// of the day would read it (records that fail their check value are passed
// over), and checked against what was asked: an entry that no longer fits
// is passed over, so the index may know too much, never too little of the
// module's own records. When it cannot vouch for a day (a file that shrank,
// a record not where its NSU says, a read error, an establishment log) it
// forgets the day and answers unsure: the caller then searches the day as
// before, and the next lookup reads the day again.
//
// At most kMaxDays days are kept: today's, yesterday's and the ones last
// looked up. Used under the module lock (and by inicializa); it has its
// own mutex all the same.
#pragma once

#include "nbibllog/nbibllog.h"
#include "qx_clock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taq {

// A number text right-aligned in nine '0' (a document or a host NSU as the
// cancellation lookup compares them); empty when longer than nine.
std::string aligned_document(std::string_view v);

class LogIndex {
public:
    explicit LogIndex(const qx::Clock& clock) : clock_(clock) {}
    LogIndex(const LogIndex&) = delete;
    LogIndex& operator=(const LogIndex&) = delete;

    static constexpr std::size_t kMaxDays = 4;

    // A record the module inserted, or one the start-up scan read (records
    // of other modules are left to the file reads).
    void record_inserted(std::span<const std::uint8_t> main);
    // A record the module rewrote.
    void record_rewritten(std::span<const std::uint8_t> main);

    enum class Found { record, none, unsure };
    // The newest record of the company's log file of the day (MMDD, read as
    // a search of the company and no establishment resolves it) whose
    // terminal and company are the given ones and whose transaction code is
    // not a terminal opening, into main and extra.
    Found last_of_terminal(nbibllog::LogDefinition* log, std::string_view company, std::string_view terminal,
                           std::string_view mmdd, std::span<std::uint8_t> main, std::span<std::uint8_t> extra);
    // The newest record of this module in the company's log file of the day
    // (as a search of the company and establishment resolves it) whose
    // company is the company's first eight characters and whose host NSU,
    // aligned, is doc9, into main and extra.
    Found referred(nbibllog::LogDefinition* log, std::string_view company, std::string_view establishment,
                   std::string_view mmdd, std::string_view doc9, std::span<std::uint8_t> main,
                   std::span<std::uint8_t> extra);

    struct Figures {
        std::size_t days = 0;
        std::size_t records = 0;
        std::size_t bytes = 0;   // memory held by the entries, about
    };
    Figures figures() const;
    // Forgets every day.
    void clear();

private:
    // Record positions by a 32-bit key (several positions may share one):
    // open addressing with linear probing, 8 bytes a cell.
    class PosTable {
    public:
        void insert(std::uint32_t key, std::uint32_t pos);
        void erase(std::uint32_t key, std::uint32_t pos);
        void collect(std::uint32_t key, std::vector<std::uint32_t>& out) const;
        std::size_t bytes() const { return cells_.capacity() * sizeof(Cell); }

    private:
        struct Cell {
            std::uint32_t key = 0;   // 0: empty
            std::uint32_t pos = 0;
        };
        std::size_t home(std::uint32_t key) const;
        void grow();
        std::vector<Cell> cells_;
        std::size_t count_ = 0;
    };

    struct Rec {
        std::uint32_t slot = 0;    // slot in its file; 0 until known
        std::uint32_t nsu = 0;     // NSU + 1 of a record of this module; 0 for another's
        std::uint32_t ref = 0;     // hash of company and aligned host NSU; 0: none
        std::uint16_t file = 0;    // its file (Day::files), once its slot is known
        bool passed_over = false;  // passed over by the undo (passed_over_by_undo)
    };
    struct TermList {
        std::vector<std::uint32_t> pos;   // by slot, once sorted
        std::size_t sorted = 0;           // pos[0, sorted) are in slot order
    };
    struct FileCover {
        std::string name;
        std::uint64_t device = 0, inode = 0;   // the file indexed
        bool started = false;
        std::uint64_t covered = 0;          // every slot up to this one is known
        std::vector<std::uint64_t> ahead;   // known slots above covered
    };
    struct Day {
        std::vector<Rec> recs;
        std::unordered_map<std::string, TermList> terms;       // company '|' terminal
        PosTable by_ref;
        std::map<std::string, std::vector<std::uint32_t>> pending;   // company -> records without a slot yet
        std::vector<FileCover> files;
        std::map<std::string, std::uint16_t> file_of;   // company -> its file
        std::uint64_t last_use = 0;
    };
    struct Prepared;

    Day* day_for_write(std::string_view mmdd);
    Day& day_for_lookup(std::string_view mmdd);
    Found prepare(nbibllog::LogDefinition* log, std::string_view company, std::string_view establishment,
                  std::string_view mmdd, Prepared& p);
    bool place_pending(Day& d, const std::string& company, std::uint16_t file, nbibllog::LogSearch& s,
                       std::uint64_t last, std::vector<std::uint64_t>& slots);
    bool catch_up(Day& d, std::uint16_t file, nbibllog::LogSearch& s, std::uint64_t last);
    bool note_read(Day& d, std::uint16_t file, nbibllog::LogSearch& s, std::uint64_t slot,
                   std::span<const std::uint8_t> main, std::uint64_t last, std::vector<std::uint64_t>& more);
    std::uint32_t add(Day& d, std::span<const std::uint8_t> main);
    void sort_terms(Day& d, TermList& t);
    void forget(std::string_view mmdd);

    const qx::Clock& clock_;
    mutable std::mutex m_;
    std::map<std::string, Day, std::less<>> days_;
    std::uint64_t uses_ = 0;
};

}  // namespace taq
