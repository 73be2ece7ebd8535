// The table load from the host. An answer announces new tables (bit 71);
// after the announcing answer was given to the PDV the module asks for the
// setup pages, then the insurance pages, with 0800s (bit 70 "701" and "770",
// bit 81 the last page indicator). Setup pages are accumulated and parsed
// once; insurance pages are parsed as they come. The closing writes the
// counters, the load's date and time and the integrity value into
// "config/valmoro/<code>/valmoro.tmp", reads that file back and checks it,
// publishes the EMV parameter files and renames it over "valmoro.ini" in one
// step; only then does the company take the new tables. A load that fails at
// any point leaves the old file and the old tables in place.
//
// The data of a page is kept apart until the page's number has been
// accepted: a page refused as out of sequence is asked for again and its
// data never enters the load.
#pragma once

#include "core/module.h"
#include "core/outcome.h"
#include "tables/emv_files.h"
#include "tables/load_records.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taq {

// Whether a product is enabled for a company, as the product base says
// (none: every product is enabled).
bool product_enabled_for_company(ProductService* products, std::string_view company, std::string_view product);

// Writes the company's EMV parameter files from its tables (the temporary
// file of a load being closed, else "valmoro.ini"); 0 or the negative result
// of GeraParametrosEmv (already logged).
int write_company_emv_files(Module& m, std::size_t slot);

// The EMV files port of the module: write_company_emv_files. A failure is
// logged where it happens; the company goes on with the files it has.
class CompanyEmvFiles : public EmvFiles {
public:
    void write_emv_files(Module& m, std::size_t slot) override { (void)write_company_emv_files(m, slot); }
};

// The closing of a load, below the current directory: writes the counters,
// the date and time and "ht" into "config/valmoro/<code>/valmoro.tmp" (through
// a flushed temporary file), reads it back and checks it, publishes the EMV
// parameter files from it and renames it over "valmoro.ini". 1 with the
// checked tables in out; 0 with the outcome for the PDV (every failure
// logged), the temporary file removed and "valmoro.ini" untouched.
int publish_load(const std::string& code, LoadTables& load, const std::tm& now, const emv::EmvRequest& emv,
                 std::unique_ptr<CompanyTables>& out, std::string& outcome);

// A "valmoro.tmp" of the company found while no load of it is being closed
// (a stop between the closing's write and its rename). It is checked like
// any table file: a valid one completes the interrupted publication (renamed
// over "valmoro.ini"; the caller then loads the tables and writes their EMV
// files), one that is not is set aside as "valmoro.tmp.invalido". Either
// way the operator is told. Never read as the company's tables otherwise.
enum class LeftoverLoad { kNone, kCompleted, kSetAside, kStuck };
LeftoverLoad recover_interrupted_load(const std::string& code);

// The EMV request of a company (its switches, the product check on the
// product base, today).
emv::EmvRequest emv_request_for(const CompanySlot& s, const std::tm& today, ProductService* products);

class TableLoad {
public:
    // Bit 71 of any answer (PegaCodTabela).
    // A forced load's answer (record) starts its load even where the
    // configuration blocks the host's own loads.
    void PegaCodTabela(Module& m, std::size_t slot, std::string_view value, const TxRecordPair& record);
    // Bit 81 of a load page (PegaNumCarga).
    void PegaNumCarga(Module& m, std::size_t slot, std::string_view value);
    // Bits 62 and 63 of an 0810 (PegaDadosTabelas): the working keys of the
    // opening answer, or the data of a load page.
    void PegaDadosTabelas(Module& m, std::size_t slot, int bit, std::string_view value);
    // The 0800 for the next page, built from the record of the answer that
    // led to it, logged, timed and added to out. 0, or the builder's error
    // (or -1 when it could not be logged or registered); the load has then
    // failed.
    int SolicitaCargaTabelas(Module& m, std::size_t slot, const TxRecordPair& from, Outcome& out);
    // The load's request after the announcing answer: the first setup page;
    // the terminal of the answer is shown "Aguarde processamento".
    Outcome start(Module& m, std::size_t slot, const TxRecordPair& from);
    // The 0810 of a load page ("00"), by the company's table-load state;
    // false for a state that no load is in. The 0810 of a forced load's
    // opening that announced no load (states 0 and 1) answers the terminal:
    // 0 "Tabela ja atualizada" when the host said the tables are current,
    // else 255 with what went wrong. What follows (replies, the company
    // opened or due to open again, its BIN list) is added to out.
    bool TrataResp0800(Module& m, std::size_t slot, const TxRecordPair& record, Outcome& out);
    // The opening or a load page of the company timed out: a load under way
    // is given up (its data and temporary file dropped) and its terminal (a
    // forced load's, or the one shown "Aguarde processamento" while its
    // company opened) is answered 255 "Erro na carga [2]".
    Outcome expire(Module& m, std::size_t slot, const TxRecordPair& record);
    // The host denied the opening or a load page (code, not "00"): a load
    // under way is given up, the operator is told once with the company and
    // the page, the load's terminal (as for expire) is answered 255
    // "Transacao negada" with the code, and the company opens again later.
    Outcome denied(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view code);

    // Consecutive refused page numbers after which the load is given up.
    static constexpr int kMaxRefusedPages = 3;
    // Most setup data one load accumulates.
    static constexpr std::size_t kMaxSetupData = 8u * 1024 * 1024;

private:
    struct Work {
        LoadTables tables;
        std::string page_setup;                   // this page's setup data
        std::vector<std::string> page_insurance;  // this page's insurance data
        bool more_pages = false;                  // bit 81 came with this page
        bool page_refused = false;
        int refused_in_row = 0;
        int announced = -1;                       // bit 71 of the last answer: the code, -1 not a number
        bool terminal_waits = false;              // shown "Aguarde processamento" during an opening
        void new_page()
        {
            page_setup.clear();
            page_insurance.clear();
            more_pages = false;
            page_refused = false;
        }
    };
    Work& work(const CompanySlot& s) { return work_[s.code]; }
    // Forgets everything of a load (its data, page, temporary file).
    void reset(CompanySlot& s);
    void PegaWorkingKey(Module& m, std::size_t slot, std::string_view value);
    // Ends the load: "1" complete, the new tables in out.
    int EncerraCargaTabelas(Module& m, std::size_t slot, std::unique_ptr<CompanyTables>& out, std::string& outcome);
    void next_page(Module& m, std::size_t slot, const TxRecordPair& record, Outcome& out);
    void succeed(Module& m, std::size_t slot, const TxRecordPair& record, std::unique_ptr<CompanyTables> tables,
                 Outcome& out);
    void fail(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view outcome, Outcome& out);
    // The one answer of the terminal that was shown "Aguarde processamento"
    // when the load ends without success (forced loads answer their own).
    void answer_waiting_terminal(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view outcome,
                                 std::string_view code, Outcome& out);

    std::unordered_map<std::string, Work> work_;   // by company code
};

}  // namespace taq
