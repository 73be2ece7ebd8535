// The records a table load from the host brings, as the module parses them:
// the setup data (one stream of table records, accumulated over the setup
// pages and parsed once), the insurance pages, the working keys of the
// terminal opening answer and the completeness check that closes a load.
//
// Setup records: a one-character table code, then its data; the data is
// written as one value of "dadosdoestabelecimento":
//   '0' 40 produto_NNN          '1' 325 aid_NNN          '2' 570 cakey_NNN
//   '4' 23 range_NNN            '5' 59 par_transacao_NNN '6' 44 transacao
//   '7' 9 + L1 + L2 tags_emv_1fst_NNN and tags_emv_2nd_NNN
//   '8' 5 chave_dukpt_NNN       '9' 5 + 2N trn_produto_NNN
//   'S' 319 dadossetup (and its version at 154-163 in versaosetup/versaotabela)
// Every length is checked against the received data before it is used.
#pragma once

#include "tables/company_tables.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

// What one load has written so far: the values (with their integrity
// accumulator) and the running counter of each kind.
struct LoadCounters {
    int products = 0;
    int aids = 0;
    int cakeys = 0;
    int ranges = 0;
    int trn_params = 0;
    int insurance = 0;
    int dukpt = 0;
    int tags = 0;          // pairs of first- and second-generation lists
    int trn_products = 0;
};

struct LoadTables {
    CompanyTablesWriter writer;
    LoadCounters counts;
    void clear()
    {
        writer.clear();
        counts = LoadCounters{};
    }
};

// Parses the accumulated setup data into out. Empty on success, else the
// log text of the first error (nothing after it is written).
std::string ProcessaTabelaSetup(std::string_view buffer, LoadTables& out);

// One insurance page: version (3), count N (2 digits), N plans of 22
// characters. Empty on success, else the log text.
std::string cargaTabelaSeguro(std::string_view page, LoadTables& out);

// Writes the counter keys and the load's date and time. QX_OK or the
// writer's error.
QxStatus write_closing_keys(LoadTables& t, const std::tm& local);

// The markers of the kinds a load is missing (" 0:Prod", " 1:AID", ...,
// " Seguro"), in that order; empty when the load is complete.
std::string missing_kinds(const LoadCounters& c);

// Working keys of the terminal opening answer (bits 62/63 of its 0810).
constexpr std::size_t kWorkingKeyLength = 45;
constexpr std::size_t kMaxWorkingKeys = 8;
struct WorkingKeysResult {
    std::vector<std::string> kept;   // entries of 45 characters, at most kMaxWorkingKeys
    int not_handled = 0;             // wrong length or type
    int invalid = 0;                 // wrong class, selector, usage, or a key of the wrong length for its class
    int dropped = 0;                 // valid entries past kMaxWorkingKeys
};
// PegaWorkingKey's parse: entries of a 3-character tag, a 2-digit length L
// and L characters; at most 9 entries are examined.
WorkingKeysResult parse_working_keys(std::string_view field);

}  // namespace taq
