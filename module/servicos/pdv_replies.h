// PDV replies that carry service blocks: the simple reply with its "Q004"
// and the service-unavailable reply with its "R11".
#pragma once

#include "core/pdv_record.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace taq {

// Simple reply: the first 28 bytes of the request with the result byte, a
// 'D' item with text (at most 254 characters are sent), an 'H' item with the
// two-character code and, when the code is not "00", the "Q004" service block
// with the code. Returns the reply length, 30 + area length.
std::size_t simple_reply(const PdvRequest& req, PdvReply& reply, std::uint8_t result, std::string_view text,
                         std::string_view code);

// The 30-byte header of a reply to the terminal of a transaction record:
// the header version, the result byte, the record's transaction code as
// subtype, its terminal, PDV channel and sequence, the company code; the rest
// 0. header must hold pdvrec::kArea bytes.
void record_reply_header(std::span<const std::uint8_t> record, std::uint16_t header_version,
                         std::string_view company, std::uint8_t result, std::uint8_t* header);

// Service-unavailable reply for a transaction that got no answer, built from
// its transaction record (txrec.h): result 131, the record's transaction code
// as subtype, its terminal, PDV channel, sequence and company code, the given
// header version, reserved bytes 0; "Servico indisp." and "S0". When the
// transaction carried chip data the "R11" chip response for "00" follows (the
// second-generation tag list when the caller knows it). Returns the reply
// length, or 0 (and an empty reply) when the record is shorter than 214
// bytes.
std::size_t service_unavailable_reply(std::span<const std::uint8_t> record, std::uint16_t header_version,
                                      bool chip_data, PdvReply& reply,
                                      std::optional<std::string_view> second_gen_tags = std::nullopt);

}  // namespace taq
