// Engine buffers: a block of bytes with a held range [start, end) and a free
// tail [end, size). In wiping mode every byte that leaves the buffer is
// overwritten with zeros before the memory is reused or released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Flag bits of VudBuffer::flags.
inline constexpr std::uint32_t VUD_BUF_PLAIN = 0x1;     // clear: wiping mode
inline constexpr std::uint32_t VUD_BUF_EXTERNAL = 0x2;  // block belongs to the caller
inline constexpr std::uint32_t VUD_BUF_FIXED = 0x4;     // growth fails with QX_ENOBUFS

// Modes of vud_buf_wrap.
inline constexpr std::uint32_t VUD_WRAP_FIXED = 2;
inline constexpr std::uint32_t VUD_WRAP_PLAIN = 4;

struct VudBuffer {
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t flags = 0;
};

// One piece of an append of several pieces.
struct VudPiece {
    const void* bytes;
    std::uint32_t len;
};

// Stops the process with the text of the failed check.
[[noreturn]] void vud_assert_fail(const char* text, const char* file, int line);

#define VUD_ASSERT(cond, text)                            \
    do {                                                  \
        if (!(cond)) vud_assert_fail(text, __FILE__, __LINE__); \
    } while (0)

// Number of held bytes.
std::uint32_t VUD_BufferDataLen(const VudBuffer* b);
// Number of free bytes after the held ones.
std::uint32_t vud_buf_free_len(const VudBuffer* b);
// The held bytes; never null (a shared empty area when nothing is held).
std::uint8_t* vud_buf_data(VudBuffer* b);
const std::uint8_t* vud_buf_data(const VudBuffer* b);
// The free tail; never null (a shared empty area when there is none).
std::uint8_t* vud_buf_tail(VudBuffer* b);

bool vud_buf_wiping(const VudBuffer* b);

// end += n after n bytes were written into the free tail.
int vud_buf_commit(VudBuffer* b, std::uint32_t n);
// At least tail free bytes after the held ones and head bytes before them.
int vud_buf_reserve(VudBuffer* b, std::uint32_t tail, std::uint32_t head);
// At least n free bytes at the end, growing to exactly what is needed.
int vud_buf_make_room(VudBuffer* b, std::uint32_t n);
int vud_buf_append(VudBuffer* b, const void* bytes, std::uint32_t n);
int vud_buf_append_pieces(VudBuffer* b, std::span<const VudPiece> pieces);
// Removes n held bytes at offset off from the start.
int vud_buf_remove(VudBuffer* b, std::uint32_t off, std::uint32_t n);
int vud_buf_consume(VudBuffer* b, std::uint32_t n);
// Copies up to n held bytes to dest; returns how many.
std::uint32_t vud_buf_copy_out(const VudBuffer* b, void* dest, std::uint32_t n);
std::uint32_t vud_buf_copy_consume(VudBuffer* b, void* dest, std::uint32_t n);
void vud_buf_clear(VudBuffer* b);
// Makes b describe caller memory of the given capacity whose first `held`
// bytes are content (external when memory is given). Releases what b owned.
int vud_buf_wrap(VudBuffer* b, void* memory, std::uint32_t capacity, std::uint32_t held,
                 std::uint32_t mode);
void vud_buf_swap(VudBuffer* a, VudBuffer* b);
void vud_buf_set_wiping(VudBuffer* b, bool on);
// Zeroes and frees an owned block; data, size, start and end become 0.
void vud_buf_release(VudBuffer* b);
