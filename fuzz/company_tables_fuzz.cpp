// Per-company table files on arbitrary bytes. The first byte picks the mode:
// - even: the rest is written as the file and loaded as it stands; a load
//   that fails must leave the tables it was given untouched, one that
//   succeeds must give records that fit their slots;
// - odd: the rest drives CompanyTablesWriter (keys, counts and values of the
//   fuzzer's choosing); whatever the writer accepted and wrote must load,
//   with the integrity check passing, and give back the values put.
#include "tables/company_tables.h"
#include "temp_dir.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Reports what broke and aborts, which the fuzzer records as a crash along with its input.
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "company_tables_fuzz: %s\n", what);
        std::abort();
    }
}

// The work directory lives until the process ends.
const std::string& file_path()
{
    // Static, so one directory serves every input of the process and is removed when the process
    // ends.
    static const testsupport::TempDir dir("company-tables-fuzz");
    // Built once. An empty directory path means the directory could not be created, and the run
    // stops.
    static const std::string path = [] {
        check(!dir.path().empty(), "cannot create the work directory");
        return dir.file("valmoro.ini");
    }();
    return path;
}

// Equal when the count, the slot width and every record, in order, match.
bool same_list(const taq::TableList& a, const taq::TableList& b)
{
    if (a.count() != b.count() || a.width() != b.width()) return false;
    for (std::size_t i = 0; i < a.count(); ++i)
        if (a.record(i) != b.record(i)) return false;
    return true;
}

// A successful load must stay within company_tables::kMaxRecords records, each strictly shorter
// than its list's slot width.
void check_fits(const taq::TableList& l)
{
    check(l.count() <= static_cast<std::size_t>(taq::company_tables::kMaxRecords), "more records than allowed");
    for (std::size_t i = 0; i < l.count(); ++i) check(l.record(i).size() < l.width(), "record overflows its slot");
}

void raw_file(FuzzedDataProvider& in)
{
    // The whole remainder becomes the file. The block below closes the stream, so the bytes are on
    // disk before the load.
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    {
        std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Sentinel content: a failed load must leave exactly this setup record and this single product
    // record.
    taq::CompanyTables tables;
    tables.setup = "previous";
    tables.products.resize(1);
    tables.products.set(0, "001PREVIOUS");
    const taq::TablesLoadResult r = taq::load_company_tables(file_path(), tables);
    if (!r.ok) {
        check(!r.error.empty(), "failure without a reason");
        check(tables.setup == "previous" && tables.products.count() == 1 &&
                  tables.products.record(0) == "001PREVIOUS",
              "a failed load changed the tables");
        return;
    }
    // Each of the ten lists of a loaded file is checked.
    for (const taq::TableList* l : {&tables.products, &tables.ranges, &tables.aids, &tables.cakeys,
                                    &tables.insurance, &tables.trn_params, &tables.dukpt, &tables.tags_1st,
                                    &tables.tags_2nd, &tables.product_trns})
        check_fits(*l);
}

// Makes random writer calls until the input is used up. Most results of put are ignored, since a
// refusal is a valid outcome and only what is written must load.
void written_file(FuzzedDataProvider& in)
{
    // Keys are a list prefix plus a 3-digit index from 1 to 12, such as "range_007". The longest,
    // "tags_emv_1fst_012", fits the 40-byte buffer.
    static const char* const kLists[] = {"produto_", "range_", "aid_", "cakey_", "seguro_", "par_transacao_",
                                         "chave_dukpt_", "tags_emv_1fst_", "tags_emv_2nd_", "trn_produto_"};
    static const char* const kSingles[] = {"dadossetup", "dadosseguro", "transacao"};
    // Counts from -3 to 20 include negatives and counts above the number of records put.
    static const char* const kCounts[] = {"numeroproduto", "numerorange", "numeroaid", "numerocakey", "numeroseguro",
                                          "numeropartransacoes", "numerochavesdukpt", "numerotagsemv1fst",
                                          "numerotrnproduto"};
    static const char* const kTexts[] = {"versaosetup", "versaotabela", "versaoseguro", "DataUltimaInicializacao",
                                         "HorarioUltimaInicializacao"};
    taq::CompanyTablesWriter w;
    // Holds only the single records the writer accepted. A later accepted put of the same key
    // replaces the expected value.
    std::map<std::string, std::string> put;  // accepted single records
    while (in.remaining_bytes() > 0) {
        // Choices 0 to 3 use known names, and 4 falls to the default with arbitrary ones.
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {
            char key[40];
            std::snprintf(key, sizeof key, "%s%03d", in.PickValueInArray(kLists), in.ConsumeIntegralInRange(1, 12));
            (void)w.put(taq::company_tables::kRecordSection, key, in.ConsumeRandomLengthString(700));
            break;
        }
        case 1: {
            const char* key = in.PickValueInArray(kSingles);
            const std::string value = in.ConsumeRandomLengthString(400);
            if (w.put(taq::company_tables::kRecordSection, key, value) == QX_OK) put[key] = value;
            break;
        }
        case 2: (void)w.put_count(in.PickValueInArray(kCounts), in.ConsumeIntegralInRange(-3, 20)); break;
        case 3:
            (void)w.put(taq::company_tables::kGeneralSection, in.PickValueInArray(kTexts),
                        in.ConsumeRandomLengthString(40));
            break;
        default: {
            // Arbitrary names, which the writer must refuse or handle.
            const std::string section = in.ConsumeRandomLengthString(20);
            const std::string key = in.ConsumeRandomLengthString(20);
            (void)w.put(section, key, in.ConsumeRandomLengthString(40));
            break;
        }
        }
    }
    // Nothing is checked when the writer refuses to write the file.
    if (w.write(file_path()) != QX_OK) return;
    taq::CompanyTables tables;
    const taq::TablesLoadResult r = taq::load_company_tables(file_path(), tables);
    check(r.ok, "a file the writer produced does not load");
    // The setup and transaction records must come back as they were put.
    if (put.count("dadossetup")) check(tables.setup == put["dadossetup"], "setup record changed");
    if (put.count("transacao")) check(tables.transaction_vector == put["transacao"], "transaction vector changed");
    // A second load into fresh tables must match the first for ranges and products.
    taq::CompanyTables again;
    check(taq::load_company_tables(file_path(), again).ok, "second load differs");
    check(same_list(tables.ranges, again.ranges) && same_list(tables.products, again.products),
          "two loads of one file differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no mode byte.
    if (size == 0) return 0;
    // The provider sees only the bytes after the mode byte.
    FuzzedDataProvider in(data + 1, size - 1);
    if (data[0] & 1) written_file(in);
    else raw_file(in);
    return 0;
}
