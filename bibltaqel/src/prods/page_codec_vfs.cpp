// The codec VFS: a thin layer over SQLite's default VFS that seals every
// page image a keyed connection writes (main database, WAL, rollback
// journal) and opens every one it reads, and keeps the connection's
// temporary files in memory. The file layouts are described in
// page_codec.h.
//
// The layer sees only what SQLite passes to the VFS, so it tells page images
// from other bytes by their place and size: a write that should be a page
// but does not have the page's shape is refused rather than written in
// clear.
#include "prods/page_codec.h"

#include <mbedtls/platform_util.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace taq::prods {

namespace {

constexpr const char* kTokenParameter = "taqcodec";
constexpr std::int64_t kWalHeaderSize = 32;
constexpr std::int64_t kFrameHeaderSize = 24;
// Byte offsets in the database header and in the WAL header.
constexpr std::int64_t kDbPageSizeAt = 16;
constexpr std::size_t kDbReserveAt = 20;
constexpr std::int64_t kWalPageSizeAt = 8;
// SQLite refuses pages whose usable part is smaller than this.
constexpr std::int64_t kMinUsableSize = 480;
// A memory file larger than this is refused (SQLITE_FULL).
constexpr std::int64_t kMaxMemoryFile = std::int64_t{1} << 31;

bool valid_page_size(std::int64_t n) { return n >= 1024 && n <= 65536 && (n & (n - 1)) == 0; }

void wipe(std::vector<std::uint8_t>& v)
{
    if (!v.empty()) mbedtls_platform_zeroize(v.data(), v.size());
    v.clear();
}

bool all_zero(const std::uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::uint32_t get_be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

enum class Kind { Database, Wal, Journal, Plain, Memory };

// The layer's state of one open file.
struct CodecFile {
    Kind kind = Kind::Plain;
    std::shared_ptr<const CodecKeys> keys;
    std::unique_ptr<std::uint8_t[]> real_storage;
    sqlite3_file* real = nullptr;    // the default VFS's file (not for memory files)
    std::vector<std::uint8_t> work;  // a page being sealed or opened
    std::vector<std::uint8_t> data;  // contents of a memory file
    ~CodecFile()
    {
        wipe(work);
        wipe(data);
    }
};

// What SQLite allocates for a file of this VFS (szOsFile bytes).
struct FileSlot {
    sqlite3_file base;
    CodecFile* file;
};

CodecFile& of(sqlite3_file* f) { return *reinterpret_cast<FileSlot*>(f)->file; }

// The VFS object and the hand-over of keys to the connection being opened.
//
// This is the codec's one piece of process-wide state: SQLite finds a VFS by
// name in its own global list, so the object registered there must outlive
// every connection. It is made and registered once (thread-safe static
// initialisation) and never freed. Its only mutable part is the table of
// keys waiting for their database file to be opened: open_keyed_connection
// puts the keys there under a fresh token that it passes in the file name,
// the VFS takes them out when SQLite opens that file, and the WAL and the
// journal take them from the database file they belong to.
class CodecVfs {
public:
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    bool registered = false;

    std::uint64_t hand_over(std::shared_ptr<const CodecKeys> keys)
    {
        std::lock_guard<std::mutex> g(lock_);
        const std::uint64_t token = ++next_;
        waiting_.emplace(token, std::move(keys));
        return token;
    }
    // Takes the keys of a token (once); null when there are none.
    std::shared_ptr<const CodecKeys> take(std::uint64_t token)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = waiting_.find(token);
        if (it == waiting_.end()) return nullptr;
        auto keys = std::move(it->second);
        waiting_.erase(it);
        return keys;
    }

private:
    std::mutex lock_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::shared_ptr<const CodecKeys>> waiting_;
};

// ---- Plain reads and writes of the file below -----------------------------

int raw_read(CodecFile& f, void* out, std::int64_t amt, std::int64_t off)
{
    return f.real->pMethods->xRead(f.real, out, static_cast<int>(amt), off);
}

int raw_write(CodecFile& f, const void* in, std::int64_t amt, std::int64_t off)
{
    return f.real->pMethods->xWrite(f.real, in, static_cast<int>(amt), off);
}

// Reads the page at off into out and opens it. A page wholly past the end
// of the file reads as zeros (SQLITE_IOERR_SHORT_READ, as SQLite expects); a
// page cut short, or one whose tag fails, is SQLITE_IOERR_DATA.
int read_page(CodecFile& f, std::uint8_t* out, std::int64_t size, std::int64_t off, std::int64_t unit,
              bool clear_header)
{
    const int rc = raw_read(f, out, size, off);
    if (rc == SQLITE_IOERR_SHORT_READ) return all_zero(out, static_cast<std::size_t>(size)) ? rc : SQLITE_IOERR_DATA;
    if (rc != SQLITE_OK) return rc;
    if (unit < 1 || unit > std::numeric_limits<std::uint32_t>::max() ||
        !open_page(*f.keys, static_cast<std::uint32_t>(unit), {out, static_cast<std::size_t>(size)}, clear_header)) {
        std::memset(out, 0, static_cast<std::size_t>(size));
        return SQLITE_IOERR_DATA;
    }
    return SQLITE_OK;
}

// Seals a copy of a page and writes it at off.
int write_page(CodecFile& f, const std::uint8_t* in, std::int64_t size, std::int64_t off, std::int64_t unit,
               bool clear_header)
{
    if (unit < 1 || unit > std::numeric_limits<std::uint32_t>::max()) return SQLITE_IOERR_WRITE;
    try {
        f.work.assign(in, in + size);
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
    // On failure seal_page zeroes the copy; on success it holds no clear byte.
    if (!seal_page(*f.keys, static_cast<std::uint32_t>(unit), f.work, clear_header)) return SQLITE_IOERR_WRITE;
    return raw_write(f, f.work.data(), size, off);
}

// Where the pages sit in a file: unit k (0-based) starts at first + k*stride
// and its page at page_at bytes into it; the bytes between pages are clear.
struct Layout {
    std::int64_t first;
    std::int64_t stride;
    std::int64_t page_at;
    std::int64_t page;
    bool database;  // page 1 keeps its clear header bytes
};

// Reads any range of a paged file, opening each page it touches (the slow
// path, for reads that are not one whole page).
int read_range(CodecFile& f, const Layout& l, std::uint8_t* out, std::int64_t amt, std::int64_t off)
{
    sqlite3_int64 size = 0;
    int rc = f.real->pMethods->xFileSize(f.real, &size);
    if (rc != SQLITE_OK) return rc;
    const std::int64_t end = off + amt;
    std::int64_t pos = off;
    while (pos < end && rc == SQLITE_OK) {
        const std::int64_t unit = pos < l.first ? -1 : (pos - l.first) / l.stride;
        const std::int64_t page_start = unit < 0 ? l.first : l.first + unit * l.stride + l.page_at;
        const std::int64_t page_end = page_start + l.page;
        std::int64_t n = 0;
        if (pos < page_start || unit < 0) {
            // Clear bytes before the page (file header, frame header).
            n = std::min(end, page_start) - pos;
            rc = raw_read(f, out + (pos - off), n, pos);
            if (rc == SQLITE_IOERR_SHORT_READ) rc = SQLITE_OK;
        } else {
            n = std::min(end, page_end) - pos;
            if (page_start >= size) {
                std::memset(out + (pos - off), 0, static_cast<std::size_t>(n));
            } else if (page_end > size) {
                rc = SQLITE_IOERR_DATA;
            } else {
                try {
                    f.work.resize(static_cast<std::size_t>(l.page));
                } catch (const std::bad_alloc&) {
                    return SQLITE_IOERR_NOMEM;
                }
                rc = read_page(f, f.work.data(), l.page, page_start, unit + 1, l.database && unit == 0);
                if (rc == SQLITE_OK) std::memcpy(out + (pos - off), f.work.data() + (pos - page_start), static_cast<std::size_t>(n));
            }
        }
        pos += n;
    }
    wipe(f.work);
    if (rc != SQLITE_OK) return rc;
    return end > size ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

// Reads a big-endian page size from a file header; 0 when the file is too
// short to have one (empty or new), -1 when the value is not a page size of
// a keyed file.
std::int64_t stored_page_size(CodecFile& f, std::int64_t at, int width)
{
    std::uint8_t b[4] = {};
    const int rc = raw_read(f, b + 4 - width, width, at);
    if (rc == SQLITE_IOERR_SHORT_READ) return 0;
    if (rc != SQLITE_OK) return -1;
    std::int64_t n = get_be32(b);
    if (width == 2 && n == 1) n = 65536;  // the database header writes 65536 as 1
    return valid_page_size(n) ? n : -1;
}

// ---- Main database ---------------------------------------------------------

int database_read(CodecFile& f, std::uint8_t* out, std::int64_t amt, std::int64_t off)
{
    if (valid_page_size(amt) && off % amt == 0) return read_page(f, out, amt, off, off / amt + 1, off == 0);
    // A piece of a page (SQLite reads the header this way): the page size
    // comes from the clear bytes of page 1.
    const std::int64_t page = stored_page_size(f, kDbPageSizeAt, 2);
    if (page == 0) return raw_read(f, out, amt, off);
    if (page < 0) return SQLITE_IOERR_DATA;
    return read_range(f, {0, page, 0, page, true}, out, amt, off);
}

int database_write(CodecFile& f, const std::uint8_t* in, std::int64_t amt, std::int64_t off)
{
    if (!valid_page_size(amt) || off % amt != 0) return SQLITE_IOERR_WRITE;
    if (off == 0) {
        // Page 1 must announce this page size and leave the codec its room.
        std::int64_t page = (std::int64_t{in[kDbPageSizeAt]} << 8) | in[kDbPageSizeAt + 1];
        if (page == 1) page = 65536;
        const std::int64_t reserve = in[kDbReserveAt];
        if (page != amt || reserve < static_cast<std::int64_t>(kPageReserve) || amt - reserve < kMinUsableSize)
            return SQLITE_IOERR_WRITE;
    }
    return write_page(f, in, amt, off, off / amt + 1, off == 0);
}

// ---- WAL -------------------------------------------------------------------

// Frame number (1-based) of a page at off, when a page of that size can sit
// there; 0 otherwise.
std::int64_t frame_of_page(std::int64_t page, std::int64_t off)
{
    const std::int64_t rel = off - kWalHeaderSize - kFrameHeaderSize;
    if (!valid_page_size(page) || rel < 0 || rel % (page + kFrameHeaderSize) != 0) return 0;
    return rel / (page + kFrameHeaderSize) + 1;
}

int wal_read(CodecFile& f, std::uint8_t* out, std::int64_t amt, std::int64_t off)
{
    if (const std::int64_t frame = frame_of_page(amt, off)) return read_page(f, out, amt, off, frame, false);
    if (const std::int64_t frame = frame_of_page(amt - kFrameHeaderSize, off + kFrameHeaderSize)) {
        const int rc = raw_read(f, out, kFrameHeaderSize, off);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
        const int prc = read_page(f, out + kFrameHeaderSize, amt - kFrameHeaderSize, off + kFrameHeaderSize, frame, false);
        return prc == SQLITE_OK ? rc : prc;
    }
    const std::int64_t page = stored_page_size(f, kWalPageSizeAt, 4);
    if (page == 0) return raw_read(f, out, amt, off);
    if (page < 0) return SQLITE_IOERR_DATA;
    return read_range(f, {kWalHeaderSize, page + kFrameHeaderSize, kFrameHeaderSize, page, false}, out, amt, off);
}

// Seals a WAL page. A frame's checksum covers the whole page as SQLite
// wrote it, and a page reads back with zero reserved bytes: a page whose
// reserved bytes are not zero would fail the checksum when the WAL is
// recovered after a crash, dropping its transaction and the ones after it,
// so it is refused here instead.
int write_wal_page(CodecFile& f, const std::uint8_t* in, std::int64_t size, std::int64_t off, std::int64_t frame)
{
    if (!all_zero(in + size - kPageReserve, kPageReserve)) return SQLITE_IOERR_WRITE;
    return write_page(f, in, size, off, frame, false);
}

int wal_write(CodecFile& f, const std::uint8_t* in, std::int64_t amt, std::int64_t off)
{
    // The WAL header and frame headers hold no page bytes.
    if ((off == 0 && amt == kWalHeaderSize) || amt == kFrameHeaderSize) return raw_write(f, in, amt, off);
    if (const std::int64_t frame = frame_of_page(amt, off)) return write_wal_page(f, in, amt, off, frame);
    if (const std::int64_t frame = frame_of_page(amt - kFrameHeaderSize, off + kFrameHeaderSize)) {
        const int rc = raw_write(f, in, kFrameHeaderSize, off);
        if (rc != SQLITE_OK) return rc;
        return write_wal_page(f, in + kFrameHeaderSize, amt - kFrameHeaderSize, off + kFrameHeaderSize, frame);
    }
    return SQLITE_IOERR_WRITE;
}

// ---- Rollback journal ------------------------------------------------------

// A journal record is the page number (4 bytes, big-endian), the page and a
// checksum (4 bytes); records start on 8-byte boundaries after the
// sector-sized header, so a page image is the only page-sized piece that
// starts 4 bytes past such a boundary. Its page number is already on disk.
bool journal_page(std::int64_t amt, std::int64_t off) { return valid_page_size(amt) && off >= 4 && off % 8 == 4; }

int journal_page_number(CodecFile& f, std::int64_t off, std::int64_t& pgno)
{
    std::uint8_t b[4];
    const int rc = raw_read(f, b, 4, off - 4);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_DATA : rc;
    pgno = get_be32(b);
    return SQLITE_OK;
}

int journal_read(CodecFile& f, std::uint8_t* out, std::int64_t amt, std::int64_t off)
{
    if (!journal_page(amt, off)) return raw_read(f, out, amt, off);
    std::int64_t pgno = 0;
    const int rc = journal_page_number(f, off, pgno);
    return rc == SQLITE_OK ? read_page(f, out, amt, off, pgno, false) : rc;
}

int journal_write(CodecFile& f, const std::uint8_t* in, std::int64_t amt, std::int64_t off)
{
    if (!journal_page(amt, off)) return raw_write(f, in, amt, off);
    std::int64_t pgno = 0;
    const int rc = journal_page_number(f, off, pgno);
    return rc == SQLITE_OK ? write_page(f, in, amt, off, pgno, false) : (rc == SQLITE_IOERR_DATA ? SQLITE_IOERR_WRITE : rc);
}

// ---- Methods of files over the default VFS ---------------------------------

int codec_close(sqlite3_file* file)
{
    auto* slot = reinterpret_cast<FileSlot*>(file);
    const int rc = slot->file->real->pMethods->xClose(slot->file->real);
    delete slot->file;
    slot->file = nullptr;
    return rc;
}

int codec_read(sqlite3_file* file, void* out, int amt, sqlite3_int64 off)
{
    CodecFile& f = of(file);
    auto* p = static_cast<std::uint8_t*>(out);
    switch (f.kind) {
    case Kind::Database: return database_read(f, p, amt, off);
    case Kind::Wal: return wal_read(f, p, amt, off);
    case Kind::Journal: return journal_read(f, p, amt, off);
    default: return raw_read(f, p, amt, off);
    }
}

int codec_write(sqlite3_file* file, const void* in, int amt, sqlite3_int64 off)
{
    CodecFile& f = of(file);
    const auto* p = static_cast<const std::uint8_t*>(in);
    switch (f.kind) {
    case Kind::Database: return database_write(f, p, amt, off);
    case Kind::Wal: return wal_write(f, p, amt, off);
    case Kind::Journal: return journal_write(f, p, amt, off);
    default: return raw_write(f, p, amt, off);
    }
}

sqlite3_file* below(sqlite3_file* file) { return of(file).real; }

int codec_truncate(sqlite3_file* f, sqlite3_int64 size) { return below(f)->pMethods->xTruncate(below(f), size); }
int codec_sync(sqlite3_file* f, int flags) { return below(f)->pMethods->xSync(below(f), flags); }
int codec_file_size(sqlite3_file* f, sqlite3_int64* size) { return below(f)->pMethods->xFileSize(below(f), size); }
int codec_lock(sqlite3_file* f, int level) { return below(f)->pMethods->xLock(below(f), level); }
int codec_unlock(sqlite3_file* f, int level) { return below(f)->pMethods->xUnlock(below(f), level); }
int codec_check_reserved(sqlite3_file* f, int* out) { return below(f)->pMethods->xCheckReservedLock(below(f), out); }
int codec_file_control(sqlite3_file* f, int op, void* arg) { return below(f)->pMethods->xFileControl(below(f), op, arg); }
int codec_sector_size(sqlite3_file* f) { return below(f)->pMethods->xSectorSize(below(f)); }
int codec_device(sqlite3_file* f) { return below(f)->pMethods->xDeviceCharacteristics(below(f)); }

// The shared-memory index of the WAL holds page and frame numbers, no page
// bytes: it goes straight to the default VFS.
int codec_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    sqlite3_file* r = below(f);
    return r->pMethods->iVersion >= 2 ? r->pMethods->xShmMap(r, region, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int codec_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    sqlite3_file* r = below(f);
    return r->pMethods->iVersion >= 2 ? r->pMethods->xShmLock(r, offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void codec_shm_barrier(sqlite3_file* f)
{
    sqlite3_file* r = below(f);
    if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}
int codec_shm_unmap(sqlite3_file* f, int del)
{
    sqlite3_file* r = below(f);
    return r->pMethods->iVersion >= 2 ? r->pMethods->xShmUnmap(r, del) : SQLITE_OK;
}

// Version 2: no memory-mapped reads, which would hand SQLite the stored
// (enciphered) bytes.
const sqlite3_io_methods kCodecMethods = {
    2,          codec_close,         codec_read,           codec_write,       codec_truncate,
    codec_sync, codec_file_size,     codec_lock,           codec_unlock,      codec_check_reserved,
    codec_file_control, codec_sector_size, codec_device,   codec_shm_map,     codec_shm_lock,
    codec_shm_barrier,  codec_shm_unmap,   nullptr,        nullptr,
};

// ---- Methods of memory files -----------------------------------------------

int memory_close(sqlite3_file* file)
{
    auto* slot = reinterpret_cast<FileSlot*>(file);
    delete slot->file;
    slot->file = nullptr;
    return SQLITE_OK;
}

int memory_read(sqlite3_file* file, void* out, int amt, sqlite3_int64 off)
{
    const std::vector<std::uint8_t>& d = of(file).data;
    const auto size = static_cast<std::int64_t>(d.size());
    const std::int64_t have = off >= size ? 0 : std::min<std::int64_t>(amt, size - off);
    if (have > 0) std::memcpy(out, d.data() + off, static_cast<std::size_t>(have));
    if (have == amt) return SQLITE_OK;
    std::memset(static_cast<std::uint8_t*>(out) + have, 0, static_cast<std::size_t>(amt - have));
    return SQLITE_IOERR_SHORT_READ;
}

// Grows a memory file; the old buffer is zeroed before it is released.
int memory_grow(std::vector<std::uint8_t>& d, std::int64_t size)
{
    if (size > kMaxMemoryFile) return SQLITE_FULL;
    const auto n = static_cast<std::size_t>(size);
    if (n <= d.capacity()) {
        d.resize(n);
        return SQLITE_OK;
    }
    try {
        std::vector<std::uint8_t> bigger;
        bigger.reserve(std::max(n, 2 * d.capacity()));
        bigger.assign(d.begin(), d.end());
        bigger.resize(n);
        wipe(d);
        d.swap(bigger);
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
    }
    return SQLITE_OK;
}

int memory_write(sqlite3_file* file, const void* in, int amt, sqlite3_int64 off)
{
    std::vector<std::uint8_t>& d = of(file).data;
    if (off < 0) return SQLITE_IOERR_WRITE;
    if (off + amt > static_cast<std::int64_t>(d.size()))
        if (const int rc = memory_grow(d, off + amt); rc != SQLITE_OK) return rc;
    std::memcpy(d.data() + off, in, static_cast<std::size_t>(amt));
    return SQLITE_OK;
}

int memory_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    std::vector<std::uint8_t>& d = of(file).data;
    if (size < static_cast<std::int64_t>(d.size())) {
        mbedtls_platform_zeroize(d.data() + size, d.size() - static_cast<std::size_t>(size));
        d.resize(static_cast<std::size_t>(size));
    }
    return SQLITE_OK;
}

int memory_sync(sqlite3_file*, int) { return SQLITE_OK; }
int memory_file_size(sqlite3_file* file, sqlite3_int64* size)
{
    *size = static_cast<sqlite3_int64>(of(file).data.size());
    return SQLITE_OK;
}
int memory_lock(sqlite3_file*, int) { return SQLITE_OK; }
int memory_check_reserved(sqlite3_file*, int* out)
{
    *out = 0;
    return SQLITE_OK;
}
int memory_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int memory_sector_size(sqlite3_file*) { return 512; }
int memory_device(sqlite3_file*) { return 0; }

const sqlite3_io_methods kMemoryMethods = {
    1,           memory_close,     memory_read, memory_write,          memory_truncate,
    memory_sync, memory_file_size, memory_lock, memory_lock,           memory_check_reserved,
    memory_file_control, memory_sector_size, memory_device, nullptr, nullptr,
    nullptr,     nullptr,          nullptr,     nullptr,
};

// ---- The VFS ---------------------------------------------------------------

CodecVfs& holder(sqlite3_vfs* vfs) { return *static_cast<CodecVfs*>(vfs->pAppData); }

Kind kind_of(int flags)
{
    if (flags & SQLITE_OPEN_MAIN_DB) return Kind::Database;
    if (flags & SQLITE_OPEN_WAL) return Kind::Wal;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) return Kind::Journal;
    if (flags & SQLITE_OPEN_SUPER_JOURNAL) return Kind::Plain;  // holds file names only
    return Kind::Memory;  // temporary database, statement journal, sorter
}

// The keys of a file being opened: a database file takes the ones handed
// over under the token in its name; a WAL or journal those of its database.
std::shared_ptr<const CodecKeys> keys_for(CodecVfs& cv, Kind kind, const char* name)
{
    if (!name) return nullptr;
    if (kind == Kind::Database) {
        const sqlite3_int64 token = sqlite3_uri_int64(name, kTokenParameter, 0);
        return token > 0 ? cv.take(static_cast<std::uint64_t>(token)) : nullptr;
    }
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (!db || db->pMethods != &kCodecMethods) return nullptr;
    return of(db).keys;
}

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    CodecVfs& cv = holder(vfs);
    auto* slot = reinterpret_cast<FileSlot*>(file);
    slot->base.pMethods = nullptr;
    slot->file = nullptr;
    std::unique_ptr<CodecFile> f;
    try {
        f = std::make_unique<CodecFile>();
        f->kind = kind_of(flags);
        if (f->kind == Kind::Memory) {
            if (out_flags) *out_flags = flags;
            slot->file = f.release();
            slot->base.pMethods = &kMemoryMethods;
            return SQLITE_OK;
        }
        if (f->kind != Kind::Plain) {
            // A database (an attached one, a VACUUM INTO target) or its
            // journal without keys would be written in clear: refused.
            f->keys = keys_for(cv, f->kind, name);
            if (!f->keys) return SQLITE_CANTOPEN;
        }
        f->real_storage = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(cv.real->szOsFile));
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    f->real = reinterpret_cast<sqlite3_file*>(f->real_storage.get());
    const int rc = cv.real->xOpen(cv.real, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        return rc;
    }
    slot->file = f.release();
    slot->base.pMethods = &kCodecMethods;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* v, const char* name, int sync) { return holder(v).real->xDelete(holder(v).real, name, sync); }
int vfs_access(sqlite3_vfs* v, const char* name, int flags, int* out)
{
    return holder(v).real->xAccess(holder(v).real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out)
{
    return holder(v).real->xFullPathname(holder(v).real, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* v, const char* name) { return holder(v).real->xDlOpen(holder(v).real, name); }
void vfs_dl_error(sqlite3_vfs* v, int n, char* out) { holder(v).real->xDlError(holder(v).real, n, out); }
void (*vfs_dl_sym(sqlite3_vfs* v, void* lib, const char* sym))(void)
{
    return holder(v).real->xDlSym(holder(v).real, lib, sym);
}
void vfs_dl_close(sqlite3_vfs* v, void* lib) { holder(v).real->xDlClose(holder(v).real, lib); }
int vfs_randomness(sqlite3_vfs* v, int n, char* out) { return holder(v).real->xRandomness(holder(v).real, n, out); }
int vfs_sleep(sqlite3_vfs* v, int us) { return holder(v).real->xSleep(holder(v).real, us); }
int vfs_current_time(sqlite3_vfs* v, double* out) { return holder(v).real->xCurrentTime(holder(v).real, out); }
int vfs_last_error(sqlite3_vfs* v, int n, char* out) { return holder(v).real->xGetLastError(holder(v).real, n, out); }
int vfs_current_time64(sqlite3_vfs* v, sqlite3_int64* out)
{
    sqlite3_vfs* r = holder(v).real;
    if (r->iVersion >= 2 && r->xCurrentTimeInt64) return r->xCurrentTimeInt64(r, out);
    double days = 0;
    const int rc = r->xCurrentTime(r, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

CodecVfs* make_codec_vfs()
{
    auto* cv = new CodecVfs;
    cv->real = sqlite3_vfs_find(nullptr);
    if (!cv->real) return cv;
    sqlite3_vfs& v = cv->vfs;
    v.iVersion = 2;
    v.szOsFile = sizeof(FileSlot);
    v.mxPathname = cv->real->mxPathname;
    v.zName = kCodecVfsName;
    v.pAppData = cv;
    v.xOpen = vfs_open;
    v.xDelete = vfs_delete;
    v.xAccess = vfs_access;
    v.xFullPathname = vfs_full_pathname;
    v.xDlOpen = vfs_dl_open;
    v.xDlError = vfs_dl_error;
    v.xDlSym = vfs_dl_sym;
    v.xDlClose = vfs_dl_close;
    v.xRandomness = vfs_randomness;
    v.xSleep = vfs_sleep;
    v.xCurrentTime = vfs_current_time;
    v.xGetLastError = vfs_last_error;
    v.xCurrentTimeInt64 = vfs_current_time64;
    cv->registered = sqlite3_vfs_register(&v, 0) == SQLITE_OK;
    return cv;
}

CodecVfs& codec_vfs()
{
    static CodecVfs* const cv = make_codec_vfs();
    return *cv;
}

// "file:" URI of a path, every byte outside the unreserved set escaped, so
// no part of the path is read as a URI parameter.
std::string keyed_uri(const std::string& path, std::uint64_t token)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[b >> 4];
            uri += kHex[b & 15];
        }
    }
    return uri + "?" + kTokenParameter + "=" + std::to_string(token);
}

}  // namespace

int open_keyed_connection(const std::string& path, int flags, std::string_view key, sqlite3** db)
{
    *db = nullptr;
    if (key.empty()) return SQLITE_MISUSE;
    CodecVfs& cv = codec_vfs();
    if (!cv.registered) return SQLITE_ERROR;
    std::uint64_t token = 0;
    try {
        auto keys = std::make_shared<CodecKeys>();
        if (!derive_codec_keys(key, *keys)) return SQLITE_ERROR;
        token = cv.hand_over(std::move(keys));
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    int rc = sqlite3_open_v2(keyed_uri(path, token).c_str(), db, flags | SQLITE_OPEN_URI, kCodecVfsName);
    // The database file took the keys when SQLite opened it; drop them if it
    // never did.
    (void)cv.take(token);
    if (rc == SQLITE_OK) {
        int reserve = static_cast<int>(kPageReserve);
        rc = sqlite3_file_control(*db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    return rc;
}

}  // namespace taq::prods
