// The companies of a sample installation: everything the module needs to
// open a company on its first request, laid out below a base directory.
//   config/<CODE>.cnf                 company configuration (version 272)
//   config/valmoro.ini [CODE]         CodigoEstabelecimento
//   config/valmoro/<CODE>/valmoro.ini the company's tables, with a valid "ht"
// and the switch's configuration that makes them its companies:
//   config/TaqelCfg.ini               [config] TipoConfTaqel=MULTIEMPRESA,
//                                     [Valmoro] BloqueioDaCargaTabela=0
// Used by the taqsample tool and by the tests that need a ready base.
#pragma once

#include "qx_status.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace taq::sample {

struct SampleCompany {
    std::string code;            // 8 characters
    std::string establishment;   // 1 to 15 digits
    std::string name;            // first receipt header line
    std::uint16_t host_timeout = 30;  // seconds
};

// The companies every sample installation holds: EMPRESA1 (establishment
// 1234) and EMPRESA2.
std::vector<SampleCompany> default_companies();

// A company for a code and an establishment code given by an operator.
SampleCompany company_for(std::string_view code, std::string_view establishment);

// Empty when the company can be written, else why not: the code must be 8
// graphic ASCII characters usable as a file name and an INI section, the
// establishment 1 to 15 decimal digits.
std::string check_company(const SampleCompany& c);

// The sample tables: products 001 credit ("01") and 002 debit ("02"), BIN
// ranges for both on the 4 and 51-55 prefixes, the transaction vector and its
// transaction parameters. load_time gives the load date and time.
struct SampleTables {
    std::vector<std::pair<std::string, std::string>> records;  // key, value of "dadosdoestabelecimento"
    std::vector<std::pair<std::string, int>> counts;          // count keys of "geral"
};
SampleTables sample_tables();

// Receives each file the builder handles: its path relative to the base and
// whether it was written (false: an existing file was kept).
using Report = std::function<void(const std::string& rel, bool written)>;

// Writes the switch's configuration file config/TaqelCfg.ini (any case of
// the name): a multi-company switch, whose companies are the company files
// config/<CODE>.cnf (the administration tool and its plug-in list them), and
// table loads allowed. An existing file is kept unless force; with force
// only those two keys are set and the rest of the file stays.
QxStatus write_switch_configuration(const std::string& base, bool force, const Report& report = {});

// Writes one company below base. Each file is replaced as a whole; an
// existing file (or establishment code) is kept unless force. QX_EINVAL when
// check_company refuses the company (nothing is written); another error when
// a file cannot be written.
QxStatus add_company(const std::string& base, const SampleCompany& c, const std::tm& load_time, bool force,
                     const Report& report = {});
// The same with other tables than sample_tables().
QxStatus add_company(const std::string& base, const SampleCompany& c, const std::tm& load_time, bool force,
                     const Report& report, const SampleTables& tables);

}  // namespace taq::sample
