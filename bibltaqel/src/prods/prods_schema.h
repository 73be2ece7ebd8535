// Making and reading a product database outside the module: the schema
// (as the switch's statements use it), seeding from a readable text file,
// and listings for operators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace taq::prods {

// The schema level written into PATCH by create_schema.
constexpr int kSchemaLevel = 13;

// Creates every table that is missing (and the rows the module's product
// creation relies on: brand 0 and type-subtype 0), in one transaction.
// Returns the SQLite result; *error holds the text on failure.
int create_schema(sqlite3* db, std::string* error);

// Seeds the database from a text file, one row a line, in one transaction
// (nothing is written when a line is refused). Blank lines and lines that
// start with '#' are skipped. Words are separated by blanks; the last field
// of brand, product and softdesc takes the rest of the line.
//   brand      <brand> <name>
//   type       <type-subtype id> <type> <subtype>
//   product    <brand> <product> <type-subtype id> <private label 0|1> <name>
//   known      <brand> <product> <low> <high>        (BINS_CONHECIDOS)
//   bin        <brand> <product> <low> <high>        (BIN)
//   ifbin      <brand> <product> <low> <high> <IF>   (IF_BIN)
//   issuer     <brand> <product> <IF> <issuer code>
//   service    <brand> <product> <service code>
//   route      <brand> <product> <disabled 0|1>
//   group      <row id> <group code> <CNPJ>
//   member     <row id> <company>
//   groupif    <IF> <enabled 0|1> <per brand 0|1>
//   groupestab <IF> <row id> <establishment code>
//   softdesc   <company> <MCC> <trade name>
// BIN bounds are padded to 9 digits like the module pads them.
// Returns the SQLite result or SQLITE_ERROR for a refused line; *error says
// which line and why.
int seed_from_text(sqlite3* db, std::string_view text, std::string* error);

// Creates the database file at path (and its directory) when missing,
// creates the schema and seeds it with seed_text (may be empty). Returns
// the SQLite result; *error says what failed.
int create_database(const std::string& path, std::string_view seed_text, std::string* error);

// Rows of a listing as text lines: "products", "ranges", "groups",
// "companies" (EMPRESA_IF_BIN). Unknown listing: empty, with *error set.
std::vector<std::string> list_rows(sqlite3* db, std::string_view what, std::string* error);

}  // namespace taq::prods
