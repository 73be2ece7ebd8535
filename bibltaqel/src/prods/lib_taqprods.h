// The switch's product database ("config/prods/prods.db"): card brands,
// products, BIN ranges per IF and per company, issuer codes and service
// codes, shared by every module of the switch.
//
// A product handle is one SQLite connection (serialised threading mode,
// write-ahead log, 3000 ms busy time-out) with its statements prepared once,
// the module's IF code and the company of the BIN update in progress. Every
// operation takes the handle's lock, so one handle may be used by any number
// of threads. Results: 0, 6 (no handle, open failure, transaction failure)
// or 12 (not found, insert failure).
//
// This layer sits below the trace service: problems go to the caller's sink
// (context "bibltaqel/lib_taqprods", level 20 unless stated otherwise).
#pragma once

#include "bt_empresacnf/bt_empresacnf.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;

namespace taq::prods {

constexpr const char* kProdsContext = "bibltaqel/lib_taqprods";
constexpr int kProdsOk = 0;
constexpr int kProdsNotFound = 12;
constexpr int kProdsNoHandle = 6;

// Width of the BIN bounds kept in the database.
constexpr std::size_t kBinWidth = 9;
// Minimum schema level of the group statements.
constexpr int kGroupSchemaLevel = 13;

// The database below a switch root ("%s/config/prods/prods.db").
std::string database_path(std::string_view root);

// A lower bound padded on the right with '0' to 9 digits, an upper bound with
// '9' (an empty upper bound is the lower bound so padded). Longer texts are
// cut at 9. Empty when the text holds anything but digits.
std::string pad_low(std::string_view low);
std::string pad_high(std::string_view low, std::string_view high);

// Product description of BT_ProdsRetornaProdutov2.
namespace desc {
constexpr std::size_t kBrand = 0;
constexpr std::size_t kProduct = 4;
constexpr std::size_t kType = 8;
constexpr std::size_t kSubtype = 12;
constexpr std::size_t kTemporary = 16;
constexpr std::size_t kUserCreated = 20;
constexpr std::size_t kBrandUserCreated = 24;
constexpr std::size_t kZero = 28;
constexpr std::size_t kPrivateLabel = 32;
constexpr std::size_t kName = 36;
constexpr std::size_t kNameSize = 48;
constexpr std::size_t kSize = 84;
constexpr std::uint32_t kPrivateLabelType = 4;
}  // namespace desc
using ProductDescription = std::array<std::uint8_t, desc::kSize>;

// Opens a connection with the pragmas and the busy time-out. A key, when
// given, opens it through the page codec (see page_codec.h): an empty file
// becomes a keyed database, and a file the key does not open is refused with
// SQLITE_NOTADB and a text that says so. min_level > 0 requires
// "SELECT Id FROM PATCH" to give one value of at least that level.
// Returns the SQLite result; *db is closed and null on failure, *error
// holds the text.
// busy_ms bounds the wait on the database's locks while it opens (-1: the
// usual 3000 ms); the connection returned has the usual time-out.
int open_database(const std::string& path, sqlite3** db, std::string* error, int min_level = 0,
                  std::string_view key = {}, int busy_ms = -1);

// What the database file at path is worth, judged from the file itself and
// never from what a connection keeps in memory: empty when sound, else why
// not. The header check reads the first 100 bytes: a regular file, not
// empty, the database magic, a valid page size, whole pages, and at least
// the pages its header records. deep adds "PRAGMA quick_check" on a
// connection of its own (read-only, never writing the file, not even a
// checkpoint on its close), waiting at most busy_ms on another process's
// lock (-1: the usual 3000 ms); a lock held past it is no verdict on the
// file: *busy, when given, says so. A header that says the file is cut is
// looked at again after a moment, so that a checkpoint of another process
// caught halfway is not taken for damage. For a database without a key.
std::string check_database_file(const std::string& path, bool deep, int busy_ms = -1, bool* busy = nullptr);

// A file's identity and last change, to tell whether it changed since it
// was last checked (the change time moves on every write, whatever the
// writer does to the modification time). A default stamp matches no file.
struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = -1, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at path; a default stamp when it cannot be had.
FileStamp file_stamp(const std::string& path);

class ProdsHandle;
struct ProdsHandleDeleter {
    void operator()(ProdsHandle* h) const;
};
using ProdsHandlePtr = std::unique_ptr<ProdsHandle, ProdsHandleDeleter>;

// Opens the database below root for the IF code and prepares the handle's
// statements. Returns 0 or 6 (traces "prods.rc[%d]"); *why, when given,
// receives the database's text of a failure.
int BT_ProdsInicializaTaq(ProdsHandlePtr& out, int if_code, std::string_view root, const BtTraceSink& trace = {},
                          std::string* why = nullptr);

// Attaches the database again after it was unavailable: as
// BT_ProdsInicializaTaq, but waiting at most wait_ms on the database's locks
// while it opens, and taking only a database that passes its quick check.
// 0, or 6 with the reason in *why.
int reattach_handle(ProdsHandlePtr& out, int if_code, std::string_view root, int wait_ms, const BtTraceSink& trace,
                    std::string* why);
// Whether the handle is no longer to be used: an operation met a damaged,
// unreadable or vanished file, a commit was refused (see
// BT_ProdsTerminaAtualizacaoBins), or the file at its path is not the one
// it has open (deleted or replaced); *why says which. The marked variant
// looks only at what operations met (no file system access).
bool handle_damaged(ProdsHandle* h, std::string* why);
bool handle_marked_damaged(ProdsHandle* h);
// The handle's file read from the disk, as check_database_file (deep) but
// through the handle's own connection, its cached pages released first so
// that they are read again from the file: empty when sound. Takes the
// handle's lock; waits at most busy_ms on another process's lock (-1: the
// usual 3000 ms), *busy saying so.
std::string check_handle_file(ProdsHandle* h, int busy_ms = -1, bool* busy = nullptr);
// Marks the handle as no longer to be used (the caller found its file
// damaged). A handle marked so, like one that met damage itself, closes
// without writing anything into the file (no checkpoint of its journal);
// any other handle checks the file before the checkpoint of its close.
void mark_handle_damaged(ProdsHandle* h, const std::string& why);

// Begins the BIN update of a company: BEGIN, then its ranges of this IF are
// deleted. wait_ms bounds the wait for the write lock (-1: the busy
// time-out). 0 or 6.
int BT_ProdsComecaAtualizacaoBins(ProdsHandle* h, std::string_view company, int wait_ms = -1);
// Adds a range to the update (creating a product for an unknown issuer
// code). kind is the card kind 1-6 (kept for the callers; the database does
// not store it). 0 or 12.
int BT_ProdsAdicionaBin(ProdsHandle* h, std::string_view low, std::string_view high, std::string_view issuer,
                        int kind, std::string_view name);
// Ends the update: COMMIT when commit, else ROLLBACK. 0 or 6. A COMMIT is
// refused (rolled back, 6, the handle marked as damaged) when the file was
// deleted or replaced since the handle opened it, or the file fails
// check_handle_file.
int BT_ProdsTerminaAtualizacaoBins(ProdsHandle* h, bool commit);
// Service code of the card's product. 0, 12 or 6.
int BT_ProdsRetornaCodigoServico1v2(ProdsHandle* h, std::string_view issuer, std::string_view low,
                                    std::string_view high, int& code);
// Description of the card's product. 0, 12 or 6; desc is zeroed first.
int BT_ProdsRetornaProdutov2(ProdsHandle* h, std::string_view issuer, std::string_view low, std::string_view high,
                             ProductDescription& out);

// The database's data version: changes whenever another connection (of
// this process or another) committed a change since the last call; lets a
// caller keep answers until then. 0 or 6.
int BT_ProdsVersaoDados(ProdsHandle* h, std::int64_t& version);

// Several lookups as one read of the database: between begin and end every
// statement of the handle sees one snapshot, and the database is locked for
// reading once instead of once per statement. Does nothing while a BIN
// update holds the handle's transaction (the lookups then read inside it).
void BT_ProdsComecaLeitura(ProdsHandle* h);
void BT_ProdsEncerraLeitura(ProdsHandle* h);

// The handle's IF code; the raw connection (for tools and tests).
int prods_if_code(const ProdsHandle* h);
sqlite3* prods_connection(ProdsHandle* h);

}  // namespace taq::prods
