/*
 * Unit tests of the engine buffer. A table of reserve cases checks the block size, the start and
 * that held bytes survive growth or moving. A second test checks that consumed, removed, moved and
 * wrapped bytes are zeroed only in wiping mode. A third walks append, remove, copy, commit, swap,
 * clear and wrap through their error codes, and a death test breaks start <= end and expects the
 * assertion text.
 */
#include "vud_buffer.h"

#include "qx_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// A buffer owning a block of `size` bytes holding [start, end), filled with
// the byte values 1, 2, 3 ... from offset 0.
VudBuffer owned_buffer(std::uint32_t size, std::uint32_t start, std::uint32_t end, std::uint32_t flags = 0)
{
    VudBuffer b;
    EXPECT_EQ(vud_buf_reserve(&b, size, 0), QX_OK);
    b.size = size;  // the growth rounds up; pin the block to the asked size
    // The byte at offset k holds k + 1 (mod 256), so a held byte's value tells which offset it
    // came from; the wiping test relies on this.
    for (std::uint32_t i = 0; i < size; ++i) b.data[i] = static_cast<std::uint8_t>(i + 1);
    b.start = start;
    b.end = end;
    b.flags = flags;
    return b;
}

TEST(VudBuffer, GrowthRule)
{
    // Each case builds an owned block of size bytes holding [start, end) and calls reserve(tail,
    // head). The small tail case has 16 free bytes but asks for 17, needing 65 in all, and expects
    // 72. The consumed head case needs 24 + 30 = 54 bytes, which fit in 64 once the held bytes
    // move to offset 0.
    const struct {
        const char* what;
        std::uint32_t size, start, end, tail, head;
        int rc;
        std::uint32_t new_size, new_start;
    } cases[] = {
        {"room already there", 64, 8, 32, 32, 8, QX_OK, 64, 8},
        {"empty buffer gets the tail rounded to 8", 0, 0, 0, 100, 0, QX_OK, 104, 0},
        {"full block grows by the tail target", 64, 0, 64, 10, 0, QX_OK, 80, 0},
        {"small tail grows by one eighth", 64, 0, 48, 17, 0, QX_OK, 72, 0},
        {"consumed head makes room by moving", 64, 40, 64, 30, 0, QX_OK, 64, 0},
        {"head room by moving", 64, 0, 16, 8, 16, QX_OK, 64, 16},
        {"head room on a new block", 16, 0, 10, 0, 8, QX_OK, 18, 8},
        {"fixed size cannot grow", 64, 0, 64, 1, 0, QX_ENOBUFS, 64, 0},
        {"fixed size may still move", 64, 40, 64, 30, 0, QX_OK, 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixed flag is chosen from the case text, so renaming a case that starts with fixed
        // changes what it tests.
        const bool fixed = std::strncmp(c.what, "fixed", 5) == 0;
        // A size of 0 starts from a buffer with no block at all.
        VudBuffer b = c.size == 0 ? VudBuffer{} : owned_buffer(c.size, c.start, c.end, fixed ? VUD_BUF_FIXED : 0);
        // A snapshot of the held bytes, compared after the call, so growth, moving and even a
        // failed reserve must all keep the content.
        std::vector<std::uint8_t> held(b.data + c.start, b.data + c.end);
        EXPECT_EQ(vud_buf_reserve(&b, c.tail, c.head), c.rc);
        EXPECT_EQ(b.size, c.new_size);
        EXPECT_EQ(b.start, c.new_start);
        EXPECT_EQ(std::vector<std::uint8_t>(vud_buf_data(&b), vud_buf_data(&b) + VUD_BufferDataLen(&b)), held);
        if (c.rc == QX_OK) {
            EXPECT_GE(vud_buf_free_len(&b), c.tail);
            // On success both demands hold: enough free tail and at least head bytes before the
            // held range.
            EXPECT_GE(b.start, c.head);
        }
        vud_buf_release(&b);
        EXPECT_EQ(b.data, nullptr);
    }
}

TEST(VudBuffer, WipingModeZeroesWhatLeaves)
{
    for (bool wiping : {true, false}) {
        SCOPED_TRACE(wiping ? "wiping" : "plain");
        // Wiping mode is the absence of the PLAIN bit.
        const std::uint32_t flags = wiping ? 0 : VUD_BUF_PLAIN;
        const std::uint8_t zero8[8] = {};

        // Consumed bytes at the front.
        VudBuffer b = owned_buffer(32, 0, 32, flags);
        ASSERT_EQ(vud_buf_consume(&b, 8), QX_OK);
        // After 8 of 32 bytes are consumed, offsets 0..7 lie outside the held range; they read
        // zero only in wiping mode.
        EXPECT_EQ(std::memcmp(b.data, zero8, 8) == 0, wiping);
        // Removed bytes in the middle: the rest closes up, the vacated tail is wiped.
        ASSERT_EQ(vud_buf_remove(&b, 4, 8), QX_OK);
        EXPECT_EQ(VUD_BufferDataLen(&b), 16u);
        // The held bytes were offsets 8..31 (values 9..32). Removing 8 at held offset 4 drops
        // values 13..20, so 12 and 21 become neighbours and the length is 24 - 8 = 16.
        EXPECT_EQ(vud_buf_data(&b)[3], 12);
        EXPECT_EQ(vud_buf_data(&b)[4], 21);
        EXPECT_EQ(std::memcmp(b.data + b.end, zero8, 8) == 0, wiping);
        // Moving the held bytes down wipes their old place.
        ASSERT_EQ(vud_buf_make_room(&b, 12), QX_OK);
        EXPECT_EQ(b.start, 0u);
        EXPECT_EQ(std::memcmp(b.data + b.end, zero8, 8) == 0, wiping);
        vud_buf_release(&b);

        // Caller memory: growth moves the content to an owned block and wipes
        // the caller's copy in wiping mode.
        std::uint8_t mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        VudBuffer e;
        ASSERT_EQ(vud_buf_wrap(&e, mem, sizeof mem, 8, wiping ? 0 : VUD_WRAP_PLAIN), QX_OK);
        EXPECT_TRUE(e.flags & VUD_BUF_EXTERNAL);
        const std::uint8_t more[3] = {9, 10, 11};
        // Appending 3 bytes to a full 8-byte caller block needs growth, so the content moves to an
        // owned block and EXTERNAL clears.
        ASSERT_EQ(vud_buf_append(&e, more, 3), QX_OK);
        EXPECT_NE(e.data, mem);
        EXPECT_FALSE(e.flags & VUD_BUF_EXTERNAL);
        EXPECT_EQ(VUD_BufferDataLen(&e), 11u);
        EXPECT_EQ(vud_buf_data(&e)[10], 11);
        EXPECT_EQ(std::memcmp(mem, zero8, 8) == 0, wiping);
        vud_buf_release(&e);
    }
}

TEST(VudBuffer, OperationsAndTheirErrors)
{
    VudBuffer b;
    // An empty, unallocated buffer still gives usable pointers.
    EXPECT_NE(vud_buf_data(&b), nullptr);
    EXPECT_NE(vud_buf_tail(&b), nullptr);
    // With nothing allocated there is no free tail to commit into and no held byte to remove.
    EXPECT_EQ(vud_buf_commit(&b, 1), QX_ENOBUFS);
    EXPECT_EQ(vud_buf_remove(&b, 0, 1), QX_EINVAL);

    const VudPiece pieces[] = {{"abc", 3}, {"", 0}, {"defg", 4}};
    // The empty middle piece adds nothing, giving 3 + 4 = 7 bytes.
    ASSERT_EQ(vud_buf_append_pieces(&b, pieces), QX_OK);
    EXPECT_EQ(VUD_BufferDataLen(&b), 7u);
    EXPECT_EQ(vud_buf_remove(&b, 5, 3), QX_EINVAL);
    // An offset near UINT32_MAX makes off + n wrap in 32 bits, and the call must still refuse it.
    EXPECT_EQ(vud_buf_remove(&b, UINT32_MAX, 2), QX_EINVAL);

    char out[8] = {};
    // copy_out leaves the bytes held; copy_consume then returns all 7, although 8 were asked for,
    // and empties the buffer.
    EXPECT_EQ(vud_buf_copy_out(&b, out, 2), 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(vud_buf_copy_consume(&b, out, 8), 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");
    EXPECT_EQ(VUD_BufferDataLen(&b), 0u);

    // Commit after writing into the free tail.
    ASSERT_EQ(vud_buf_make_room(&b, 4), QX_OK);
    std::memcpy(vud_buf_tail(&b), "wxyz", 4);
    const std::uint32_t free_len = vud_buf_free_len(&b);
    // A commit may not go past the free tail.
    EXPECT_EQ(vud_buf_commit(&b, free_len + 1), QX_ENOBUFS);
    ASSERT_EQ(vud_buf_commit(&b, 4), QX_OK);

    VudBuffer other;
    vud_buf_swap(&b, &other);
    EXPECT_EQ(VUD_BufferDataLen(&b), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vud_buf_data(&other)), 4), "wxyz");
    vud_buf_clear(&other);
    EXPECT_EQ(VUD_BufferDataLen(&other), 0u);
    vud_buf_release(&other);

    // A fixed wrap of caller memory refuses to grow.
    std::uint8_t mem[4];
    // Wrapping releases what b held before; the FIXED mode makes the 4-byte block unable to grow.
    ASSERT_EQ(vud_buf_wrap(&b, mem, 4, 0, VUD_WRAP_FIXED), QX_OK);
    EXPECT_EQ(vud_buf_append(&b, "12345", 5), QX_ENOBUFS);
    // Five held bytes cannot fit a capacity of four.
    EXPECT_EQ(vud_buf_wrap(&b, mem, 4, 5, 0), QX_EINVAL);
    vud_buf_release(&b);
}

TEST(VudBufferDeathTest, BrokenInvariantStopsTheProcess)
{
    VudBuffer b;
    b.start = 2;
    b.end = 1;
    // The death message pattern escapes the parentheses of the assertion text.
    EXPECT_DEATH(VUD_BufferDataLen(&b), "\\(b\\)->start <= \\(b\\)->end && \\(b\\)->end <= \\(b\\)->size");
}

}  // namespace
