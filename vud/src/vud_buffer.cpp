/*
 * Manages a byte buffer whose held bytes lie at [start, end) inside a block of size bytes, with
 * free tail space after end and head space before start. A buffer either owns a heap block or
 * wraps caller memory (VUD_BUF_EXTERNAL). VUD_BUF_FIXED forbids moving to a new block, and
 * VUD_BUF_PLAIN turns off wiping, which otherwise zeroes bytes as they leave the held range.
 * Growth first slides the held bytes inside the block (move_held) and only then takes a new block
 * (relocate). The public calls check start <= end <= size before acting.
 */
#include "vud_buffer.h"

#include "qx_file.h"
#include "qx_status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What the held-bytes and free-tail pointers of a buffer without memory point
// to. Its length is always reported as 0, so nothing is ever written to it.
alignas(8) std::uint8_t g_empty_area[8];

constexpr const char* kInvariantText = "(b)->start <= (b)->end && (b)->end <= (b)->size";

void check(const VudBuffer* b)
{
    VUD_ASSERT(b->start <= b->end && b->end <= b->size, kInvariantText);
}

// Wrapped caller memory is never freed here; only a block this code allocated is.
bool owned(const VudBuffer* b) { return b->data != nullptr && !(b->flags & VUD_BUF_EXTERNAL); }

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
std::uint64_t round8(std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; }

// Frees an owned block (zeroed first) or, for caller memory in wiping mode,
// zeroes the held bytes left behind in it.
void drop_block(VudBuffer* b)
{
    if (b->data == nullptr) return;
    // Caller memory is not freed; in wiping mode only its held range is zeroed, and the rest is
    // left as it is.
    if (b->flags & VUD_BUF_EXTERNAL) {
        if (vud_buf_wiping(b)) qx::secure_zero(b->data + b->start, b->end - b->start);
        return;
    }
    qx::secure_zero(b->data, b->size);
    std::free(b->data);
}

// Moves the held bytes to a block of new_size bytes at offset new_start. The
// old block is reused through realloc only when it is owned, plain and the
// held bytes keep their offset; otherwise a new block is taken so that the
// old copy can be wiped.
int relocate(VudBuffer* b, std::uint64_t new_size, std::uint32_t new_start)
{
    // A fixed buffer cannot change blocks, so growth fails with QX_ENOBUFS rather than QX_ENOMEM.
    if (b->flags & VUD_BUF_FIXED) return QX_ENOBUFS;
    if (new_size > UINT32_MAX) return QX_ENOMEM;
    const std::uint32_t held = b->end - b->start;
    // A size of 0 still allocates one byte, so a null result always means failure.
    const std::size_t alloc = new_size == 0 ? 1 : static_cast<std::size_t>(new_size);
    // realloc may move the data and free the old block without zeroing it, hence the plain-mode
    // check; an unchanged start is needed because realloc keeps offsets.
    if (owned(b) && !vud_buf_wiping(b) && new_start == b->start) {
        void* p = std::realloc(b->data, alloc);
        if (p == nullptr) return QX_ENOMEM;
        b->data = static_cast<std::uint8_t*>(p);
        b->size = static_cast<std::uint32_t>(new_size);
        b->end = b->start + held;
        return QX_OK;
    }
    auto* p = static_cast<std::uint8_t*>(std::malloc(alloc));
    if (p == nullptr) return QX_ENOMEM;
    if (held != 0) std::memcpy(p + new_start, b->data + b->start, held);
    // The old block is dropped only after the copy, so an allocation failure leaves the buffer
    // untouched.
    drop_block(b);
    b->data = p;
    b->size = static_cast<std::uint32_t>(new_size);
    b->start = new_start;
    b->end = new_start + held;
    // The new block is owned even when the old one was caller memory.
    b->flags &= ~VUD_BUF_EXTERNAL;
    return QX_OK;
}

// Moves the held bytes inside the block so that they begin at new_start,
// wiping the bytes they leave.
void move_held(VudBuffer* b, std::uint32_t new_start)
{
    const std::uint32_t held = b->end - b->start;
    if (new_start == b->start) return;
    if (held != 0) std::memmove(b->data + new_start, b->data + b->start, held);
    if (vud_buf_wiping(b) && held != 0) {
        // The old range minus the part the new range covers.
        const std::uint32_t old_s = b->start, old_e = b->end;
        const std::uint32_t new_e = new_start + held;
        // With held [4, 12) moved to 6, bytes [4, 6) are zeroed. Moved to 0 instead, the new range
        // ends at 8, so [8, 12) is zeroed.
        if (new_start > old_s) {
            qx::secure_zero(b->data + old_s, std::min(new_start, old_e) - old_s);
        } else {
            const std::uint32_t from = std::max(new_e, old_s);
            qx::secure_zero(b->data + from, old_e - from);
        }
    }
    b->start = new_start;
    b->end = new_start + held;
}

}  // namespace

void vud_assert_fail(const char* text, const char* file, int line)
{
    // Reports the failed check with its source position, then aborts, so execution never continues
    // past a broken invariant.
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, text);
    std::fflush(stderr);
    std::abort();
}

std::uint32_t VUD_BufferDataLen(const VudBuffer* b)
{
    check(b);
    return b->end - b->start;
}

std::uint32_t vud_buf_free_len(const VudBuffer* b)
{
    check(b);
    return b->size - b->end;
}

std::uint8_t* vud_buf_data(VudBuffer* b)
{
    check(b);
    // With nothing held it returns g_empty_area, so callers always get a non-null pointer to pass
    // along with length 0.
    return b->data != nullptr && b->end > b->start ? b->data + b->start : g_empty_area;
}

const std::uint8_t* vud_buf_data(const VudBuffer* b)
{
    check(b);
    return b->data != nullptr && b->end > b->start ? b->data + b->start : g_empty_area;
}

std::uint8_t* vud_buf_tail(VudBuffer* b)
{
    check(b);
    return b->data != nullptr && b->size > b->end ? b->data + b->end : g_empty_area;
}

bool vud_buf_wiping(const VudBuffer* b) { return !(b->flags & VUD_BUF_PLAIN); }

int vud_buf_commit(VudBuffer* b, std::uint32_t n)
{
    check(b);
    // n counts bytes already written into the tail; if it exceeds the free tail, nothing changes.
    if (n > b->size - b->end) return QX_ENOBUFS;
    b->end += n;
    check(b);
    return QX_OK;
}

int vud_buf_reserve(VudBuffer* b, std::uint32_t tail, std::uint32_t head)
{
    check(b);
    const std::uint64_t free_len = b->size - b->end;
    const std::uint64_t start = b->start;
    const std::uint64_t held = b->end - b->start;
    if (free_len >= tail && start >= head) return QX_OK;
    // Missing space grows by at least an eighth of what is there, rounded to 8: with 40 free and a
    // tail of 41 wanted, the target is round8(max(41, 45)) = 48.
    const std::uint64_t head_target = start < head ? round8(std::max<std::uint64_t>(head, start + start / 8)) : head;
    const std::uint64_t tail_target =
        free_len < tail ? round8(std::max<std::uint64_t>(tail, free_len + free_len / 8)) : tail;
    // Sliding is enough when head room plus free tail cover both requests: with size 32, held [4,
    // 28) and a tail of 6 wanted, 4 + 4 >= 6, so the bytes move to offset 0 and leave 8 free.
    if (b->data != nullptr && free_len + start >= std::uint64_t{head} + tail) {
        move_held(b, head);
        check(b);
        return QX_OK;
    }
    if (head_target > UINT32_MAX) return QX_ENOMEM;
    // The new block is the targets around the held bytes: held 24 with a tail of 10 wanted and 4
    // free gives 16 + 24 + 0 = 40 bytes.
    const int rc = relocate(b, tail_target + held + head_target, static_cast<std::uint32_t>(head_target));
    check(b);
    return rc;
}

int vud_buf_make_room(VudBuffer* b, std::uint32_t n)
{
    check(b);
    const std::uint64_t free_len = b->size - b->end;
    if (free_len >= n) return QX_OK;
    // With held [3, 8) in 10 bytes and 4 wanted, 2 + 3 >= 4, so the bytes slide to 0 and leave 5
    // free.
    if (b->data != nullptr && free_len + b->start >= n) {
        move_held(b, 0);
        check(b);
        return QX_OK;
    }
    // Unlike reserve, the new block is exactly held plus n, with no rounding or extra growth.
    const int rc = relocate(b, std::uint64_t{b->end - b->start} + n, 0);
    check(b);
    return rc;
}

int vud_buf_append(VudBuffer* b, const void* bytes, std::uint32_t n)
{
    const VudPiece piece{bytes, n};
    return vud_buf_append_pieces(b, std::span<const VudPiece>(&piece, 1));
}

int vud_buf_append_pieces(VudBuffer* b, std::span<const VudPiece> pieces)
{
    check(b);
    // The sum is kept in 64 bits so that many pieces cannot wrap it, and one reserve covers them
    // all before any copy.
    std::uint64_t total = 0;
    for (const VudPiece& p : pieces) total += p.len;
    if (total == 0) return QX_OK;
    if (total > UINT32_MAX) return QX_ENOMEM;
    const int rc = vud_buf_reserve(b, static_cast<std::uint32_t>(total), 0);
    if (rc != QX_OK) return rc;
    for (const VudPiece& p : pieces) {
        if (p.len == 0) continue;
        std::memcpy(b->data + b->end, p.bytes, p.len);
        b->end += p.len;
    }
    check(b);
    return QX_OK;
}

int vud_buf_remove(VudBuffer* b, std::uint32_t off, std::uint32_t n)
{
    check(b);
    const std::uint32_t held = b->end - b->start;
    if (std::uint64_t{off} + n > held) return QX_EINVAL;
    if (n == 0) return QX_OK;
    const bool wipe = vud_buf_wiping(b);
    // Removing from the front only advances start. Elsewhere the bytes after the gap move down and
    // the freed end is zeroed in wiping mode: held abcdef, off 2, n 2 leaves abef.
    if (off == 0) {
        if (wipe) qx::secure_zero(b->data + b->start, n);
        b->start += n;
    } else {
        std::uint8_t* at = b->data + b->start + off;
        const std::uint32_t after = held - off - n;
        if (after != 0) std::memmove(at, at + n, after);
        b->end -= n;
        if (wipe) qx::secure_zero(b->data + b->end, n);
    }
    // An emptied buffer goes back to offset 0, so the whole block becomes free tail again.
    if (b->start == b->end) b->start = b->end = 0;
    check(b);
    return QX_OK;
}

int vud_buf_consume(VudBuffer* b, std::uint32_t n) { return vud_buf_remove(b, 0, n); }

std::uint32_t vud_buf_copy_out(const VudBuffer* b, void* dest, std::uint32_t n)
{
    check(b);
    // Copies at most what is held and returns that count, which vud_buf_copy_consume then drops.
    const std::uint32_t k = std::min(n, b->end - b->start);
    if (k != 0) std::memcpy(dest, b->data + b->start, k);
    return k;
}

std::uint32_t vud_buf_copy_consume(VudBuffer* b, void* dest, std::uint32_t n)
{
    const std::uint32_t k = vud_buf_copy_out(b, dest, n);
    vud_buf_consume(b, k);
    return k;
}

void vud_buf_clear(VudBuffer* b) { vud_buf_remove(b, 0, VUD_BufferDataLen(b)); }

int vud_buf_wrap(VudBuffer* b, void* memory, std::uint32_t capacity, std::uint32_t held, std::uint32_t mode)
{
    check(b);
    // held must fit in capacity; null memory is accepted only with capacity 0 and gives a buffer
    // without memory.
    if (held > capacity || (memory == nullptr && capacity != 0)) return QX_EINVAL;
    // Any earlier owned block is zeroed and freed before the buffer takes the new memory.
    vud_buf_release(b);
    b->data = static_cast<std::uint8_t*>(memory);
    b->size = memory != nullptr ? capacity : 0;
    b->start = 0;
    b->end = memory != nullptr ? held : 0;
    // Flags are rebuilt from mode, so wiping is on unless VUD_WRAP_PLAIN is given.
    b->flags = 0;
    if (memory != nullptr) b->flags |= VUD_BUF_EXTERNAL;
    if (mode & VUD_WRAP_FIXED) b->flags |= VUD_BUF_FIXED;
    if (mode & VUD_WRAP_PLAIN) b->flags |= VUD_BUF_PLAIN;
    check(b);
    return QX_OK;
}

void vud_buf_swap(VudBuffer* a, VudBuffer* b)
{
    check(a);
    check(b);
    // Whole structs are swapped, so ownership and flags move with each block.
    std::swap(*a, *b);
}

void vud_buf_set_wiping(VudBuffer* b, bool on)
{
    // Both modes take their blocks from the same allocator, so a change of
    // mode keeps the block; from now on what leaves it is wiped (or not).
    check(b);
    if (on)
        b->flags &= ~VUD_BUF_PLAIN;
    else
        b->flags |= VUD_BUF_PLAIN;
}

void vud_buf_release(VudBuffer* b)
{
    check(b);
    if (owned(b)) {
        // Owned blocks are zeroed even in plain mode; caller memory is only forgotten.
        qx::secure_zero(b->data, b->size);
        std::free(b->data);
    }
    b->data = nullptr;
    b->size = b->start = b->end = 0;
    // FIXED and PLAIN survive the release; only the ownership flag is cleared.
    b->flags &= ~VUD_BUF_EXTERNAL;
}
