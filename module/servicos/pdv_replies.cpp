/*
 * Builds complete replies for the terminal, either from a request or from a stored transaction
 * record. Each builder fills the 30-byte header and lets put_text_and_code write the text and code
 * items. It then sets reply.length and the header's area length before adding any service block,
 * because add_q004 and add_r11 refuse a reply whose length is still under 30.
 */
#include "servicos/pdv_replies.h"

#include "core/txrec.h"
#include "qx_bytes.h"
#include "qx_file.h"
#include "servicos/service_blocks.h"

#include <algorithm>
#include <cstring>

namespace taq {

using qx::put_le16;

std::size_t simple_reply(const PdvRequest& req, PdvReply& reply, std::uint8_t result, std::string_view text,
                         std::string_view code)
{
    reply_header_from_request(req, reply, result);
    std::size_t area = put_text_and_code(reply, text, code);
    reply.length = pdvrec::kArea + area;
    put_le16(reply.data.data() + pdvrec::kAreaLength, static_cast<std::uint16_t>(area));
    // Any code other than respcode::kOk is repeated in a "Q004" block with the module as origin;
    // the reply length set above is what lets add_q004 accept the reply.
    if (code != respcode::kOk) add_q004(reply, kQ004OriginModule, code);
    return reply.length;
}

void record_reply_header(std::span<const std::uint8_t> record, std::uint16_t header_version,
                         std::string_view company, std::uint8_t result, std::uint8_t* h)
{
    // Zeroing the whole header first leaves the reserved bytes at 0, and also any company bytes
    // past company.size(), since the company is copied without padding.
    std::memset(h, 0, pdvrec::kArea);
    qx::put_le16(h + pdvrec::kHeaderVersion, header_version);
    h[pdvrec::kType] = result;
    h[pdvrec::kSubtype] = txrec::byte(record, txrec::trn_code);
    const std::string_view terminal = txrec::text(record, txrec::terminal);
    // Terminal and channel are blank-filled before the copy, so a shorter text ends in spaces and
    // a longer one is cut to the field width.
    std::memset(h + pdvrec::kTerminal, ' ', pdvrec::kTerminalLen);
    std::memcpy(h + pdvrec::kTerminal, terminal.data(), std::min(terminal.size(), pdvrec::kTerminalLen));
    const std::string_view channel = txrec::text(record, txrec::pdv_channel);
    std::memset(h + pdvrec::kChannel, ' ', pdvrec::kChannelLen);
    std::memcpy(h + pdvrec::kChannel, channel.data(), std::min(channel.size(), pdvrec::kChannelLen));
    h[pdvrec::kSequence] = txrec::byte(record, txrec::pdv_sequence);
    std::memcpy(h + pdvrec::kCompany, company.data(), std::min(company.size(), pdvrec::kCompanyLen));
}

std::size_t service_unavailable_reply(std::span<const std::uint8_t> record, std::uint16_t header_version,
                                      bool chip_data, PdvReply& reply,
                                      std::optional<std::string_view> second_gen_tags)
{
    reply.clear();
    // On a short record the reply has already been cleared, so the caller gets length 0 and no
    // partial header.
    if (record.size() < txrec::kSize) return 0;
    std::uint8_t* h = reply.data.data();
    put_le16(h + pdvrec::kHeaderVersion, header_version);
    h[pdvrec::kType] = replyresult::kUnavailable;
    h[pdvrec::kSubtype] = record[txrec::trn_code.offset];
    // Unlike record_reply_header, the fields here are copied raw at their full widths straight
    // from the record offsets, with no padding or trimming.
    std::memcpy(h + pdvrec::kTerminal, record.data() + txrec::terminal.offset, pdvrec::kTerminalLen);
    std::memcpy(h + pdvrec::kChannel, record.data() + txrec::pdv_channel.offset, pdvrec::kChannelLen);
    h[pdvrec::kSequence] = record[txrec::pdv_sequence.offset];
    std::memcpy(h + pdvrec::kCompany, record.data() + txrec::company.offset, pdvrec::kCompanyLen);
    std::size_t area = put_text_and_code(reply, replytext::kServiceUnavailable, respcode::kUnavailable);
    reply.length = pdvrec::kArea + area;
    put_le16(h + pdvrec::kAreaLength, static_cast<std::uint16_t>(area));
    // The result of add_r11 is not checked: if the block does not fit, the reply is left as it was
    // and the returned length excludes it.
    if (chip_data) add_r11(reply, respcode::kOk, {}, second_gen_tags);
    return reply.length;
}

}  // namespace taq
