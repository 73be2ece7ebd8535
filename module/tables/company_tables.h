// A company's parameter tables: the per-company INI file
// "config/valmoro/<code>/valmoro.ini" that a table load from the host writes,
// its integrity value "ht", and the in-memory table set the module loads
// from it.
//
// File: section "geral" holds the counts and version texts, section
// "dadosdoestabelecimento" the records. A list's records use the key prefix
// followed by the 1-based index in three digits ("produto_001"); its count
// key is read as an integer, 1 when absent. A record is kept cut to its
// slot width - 1.
//
// Integrity: a 32-byte accumulator starts as 0xFF bytes; every (section, key,
// value) triple XORs SHA-256(section + key + value) into it, the names cut to
// 64 characters and folded to lower case, a count entering as its decimal
// text ("%d" of the integer, so "012" and "12" fold alike). "ht" is the Base64
// of SHA-256 of the final accumulator. The reader folds exactly what it
// keeps; the writer folds exactly what the reader will read back, so a file
// the writer produced always loads, and any changed value fails the check.
#pragma once

#include "core/table_records.h"
#include "qx_status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taq {

namespace company_tables {

constexpr const char* kGeneralSection = "geral";
constexpr const char* kRecordSection = "dadosdoestabelecimento";
constexpr const char* kIntegrityKey = "ht";
// Counts above this are refused: by the reader as a failed table, by the
// writer before anything is written.
constexpr int kMaxRecords = 9999;

// Audit texts of a failed load.
constexpr const char* kNoFile = "Nao existe arquivo de configuracao.";
constexpr const char* kNoIntegrity = "Erro: Hash inexistente";
constexpr const char* kBadIntegrity = "Erro: Hash divergente do arquivo";

// A fresh accumulator (32 bytes 0xFF).
IntegrityAccumulator fresh_accumulator();
// XORs the digest of one triple into acc (names cut to 64 and lower-cased).
void fold(IntegrityAccumulator& acc, std::string_view section, std::string_view key, std::string_view value);
// Base64 of SHA-256 of the accumulator: 44 characters.
std::string integrity_text(const IntegrityAccumulator& acc);
// True when the Base64 decoding of text starts with SHA-256 of acc.
bool integrity_matches(const IntegrityAccumulator& acc, std::string_view text);

// The path "config/valmoro/<code>/valmoro.ini" below base (empty: relative).
std::string tables_path(std::string_view base, std::string_view code8);

}  // namespace company_tables

// Outcome of a load: ok, or the audit text that says why it failed.
struct TablesLoadResult {
    bool ok = false;
    std::string error;
};

// Reads the file at path into out, sorting the ranges and checking "ht".
// On failure out is left as it was.
TablesLoadResult load_company_tables(const std::string& path, CompanyTables& out);

// The module's load (the file part of GravaTabelaMemoria): reads path and,
// when it is valid, replaces current with the new table set. A failure is
// audited (context, function "GravaTabelaMemoria") and leaves current as it
// was.
bool replace_tables_from_file(const std::string& path, std::unique_ptr<CompanyTables>& current,
                              std::string_view context);

// Builds a per-company table file in memory and writes it in one atomic
// rewrite. The integrity accumulator follows every value put: a key put again
// replaces its earlier value in the file and in the accumulator alike.
class CompanyTablesWriter {
public:
    CompanyTablesWriter();

    // A record of "dadosdoestabelecimento" ("produto_001", "dadossetup" ...)
    // or a version/date text of "geral". QX_EINVAL for a key that is not part
    // of the file, a section that is not the key's, an index outside
    // 1 .. kMaxRecords, or a value holding a line end or NUL; QX_E2BIG for a
    // value longer than the reader keeps. Nothing changes on error.
    QxStatus put(std::string_view section, std::string_view key, std::string_view value);
    // A count key of "geral". "numerotagsemv1fst" also sets
    // "numerotagsemv2nd", which the reader takes from it. QX_EINVAL for an
    // unknown key, QX_E2BIG for a count above kMaxRecords.
    QxStatus put_count(std::string_view key, int count);
    // The date and time of the load: "DataUltimaInicializacao" as YYYYMMDD
    // and "HorarioUltimaInicializacao" as hhmmss of the given local time.
    QxStatus put_load_time(const std::tm& local);

    const IntegrityAccumulator& accumulator() const { return acc_; }
    std::string integrity_text() const { return company_tables::integrity_text(acc_); }

    // Replaces the content of the file at path with the values put so far
    // (creating the file), plus "ht" when with_integrity. The file is
    // replaced atomically; on error it stays as it was.
    QxStatus write(const std::string& path, bool with_integrity = true) const;

    // Forgets every value (a new load).
    void clear();

private:
    struct Entry {
        const char* section;
        std::string key;     // as it is written
        std::string value;   // as the reader reads it back
    };
    QxStatus store(const char* section, std::string key, std::string value);

    IntegrityAccumulator acc_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;   // lower-case key -> entry
};

}  // namespace taq
