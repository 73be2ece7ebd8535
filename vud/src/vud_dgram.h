// The two datagram framings of the queues, over receive records (a 4-byte
// big-endian datagram length followed by the datagram):
// - continuation framing: a message is one datagram, or continuation
//   datagrams FF FF + next bytes followed by a final datagram that carries
//   the message's first two bytes and the rest;
// - typed-header framing: every datagram starts FE FF FD + type byte
//   (0xFB continuation, 0xFA / 0xFC / 0xFD last datagram of kind 0 / 1 / 2).
#pragma once

#include "vud.h"

#include <cstdint>

inline constexpr std::uint8_t VUD_TYPE_LAST = 0xFA;
inline constexpr std::uint8_t VUD_TYPE_MORE = 0xFB;
inline constexpr std::uint8_t VUD_TYPE_CTRL_4096 = 0xFC;
inline constexpr std::uint8_t VUD_TYPE_CTRL_8192 = 0xFD;

inline constexpr std::uint32_t VUD_DGRAM_DEFAULT_SIZE = 16384;

// Framing state that the queue handle owns; the context points to it.
struct VudDgramState {
    std::uint32_t maxrecv = VUD_DGRAM_DEFAULT_SIZE;     // largest datagram the reader accepts
    std::uint32_t split_size = VUD_DGRAM_DEFAULT_SIZE;  // largest datagram the writer produces; 0 no limit
    bool join = false;                                  // reader: FF FF datagrams are continuations
    bool split_allowed = false;                         // writer: may cut a message into datagrams
    // Detector scan state: kept between reads while a split message is
    // incomplete, back to 0 once a frame is complete.
    std::uint32_t scan_offset = 0;
    std::uint8_t prev_type = 0;
    std::uint32_t final_payload_offset = 0;
};

// Installs the detector, decoder and encoder of a framing and the state.
int vud_dgram_install(VudContext* ctx, VudDgramState* st, bool typed_header);
// Forgets a partly scanned frame (for a read buffer that was emptied).
void vud_dgram_reset_scan(VudDgramState* st);

// Big-endian length of a receive record.
std::uint32_t vud_get_be32(const std::uint8_t* p);
void vud_put_be32(std::uint8_t* p, std::uint32_t v);

int vud_cont_detect(VudContext* ctx, VudKind* kind, VudFrame* frame, const std::uint8_t* held,
                    std::uint32_t held_len);
int vud_cont_decode(VudContext* ctx, VudKind* kind, VudBuffer* out, VudFrame* frame,
                    const std::uint8_t* frame_bytes);
int vud_cont_encode(VudContext* ctx, VudKind* kind, VudBuffer* out, const VudBuffer* msg);

int vud_typed_detect(VudContext* ctx, VudKind* kind, VudFrame* frame, const std::uint8_t* held,
                     std::uint32_t held_len);
int vud_typed_decode(VudContext* ctx, VudKind* kind, VudBuffer* out, VudFrame* frame,
                     const std::uint8_t* frame_bytes);
int vud_typed_encode(VudContext* ctx, VudKind* kind, VudBuffer* out, const VudBuffer* msg);
