// Arbitrary PDV request records through the prefix finder, the prefix
// readers, the client version reader and the reply builders. The first input
// byte chooses between the raw record as received and a data area placed
// behind a well-formed header (which reaches the field parsers sooner); in
// both cases the peer's area length may lie.
#include "servicos/pdv_replies.h"
#include "servicos/service_blocks.h"
#include "core/codes.h"
#include "core/context.h"
#include "core/pdv_record.h"
#include "core/prefixes.h"
#include "core/txrec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Every subtype a validator serves, and the one whose "ENTRYMD:" prefix is
// read though no validator serves it.
constexpr auto kSubtypes = taq::validated_subtypes_and(taq::pdvsubtype::kOther29);
constexpr std::string_view kPrefixes[] = {"TRN:", "DPIN:", "DPCHIP:", "LPERG:", "KSNKC:", "BLCRP:", "VRSCLI:",
                                          "X", ""};

struct Buffers {
    taq::PdvRequest request;
    taq::PdvReply reply;
    taq::TransactionContext ctx;
};

void fill_request(taq::PdvRequest& req, const std::uint8_t* data, std::size_t size)
{
    req.clear();
    if (size == 0) return;
    std::uint8_t mode = data[0];
    ++data;
    --size;
    if ((mode & 1) == 0 || size < 2) {
        std::size_t n = std::min(size, taq::kRequestMax);
        std::memcpy(req.data.data(), data, n);
        req.length = static_cast<std::uint16_t>(n);
        return;
    }
    // Header: version 300, type 1, subtype from the mode byte, then the area;
    // the next two input bytes are the area length the peer claims.
    req.data[1] = 0x03;
    req.data[taq::pdvrec::kType] = taq::pdvtype::kTransaction;
    req.data[taq::pdvrec::kSubtype] = kSubtypes[(mode >> 1) % std::size(kSubtypes)];
    std::memcpy(&req.data[taq::pdvrec::kTerminal], "TERM0001001", 11);
    std::memcpy(&req.data[taq::pdvrec::kCompany], "EMPRESA1", 8);
    bool honest = (mode & 0x80) != 0;
    std::size_t n = std::min(size - 2, taq::kRequestMax - taq::pdvrec::kArea);
    std::memcpy(&req.data[taq::pdvrec::kArea], data + 2, n);
    std::uint16_t claimed = honest ? static_cast<std::uint16_t>(n) : static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    req.data[taq::pdvrec::kAreaLength] = static_cast<std::uint8_t>(claimed & 0xFF);
    req.data[taq::pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(claimed >> 8);
    req.length = static_cast<std::uint16_t>(taq::pdvrec::kArea + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto* b = new Buffers;  // large buffers, kept off the stack
    fill_request(b->request, data, size);
    const taq::PdvRequest& req = b->request;

    std::size_t seen = 0;
    for (std::string_view p : kPrefixes) {
        for (std::size_t start : {std::size_t{0}, taq::pdvrec::kArea, std::size_t{40}, taq::kRequestMax + 5}) {
            if (auto v = taq::find_prefix(req, p, start)) seen += v->size();
        }
    }

    auto chip_parser = [&seen](std::string_view v, taq::TransactionContext&) { seen += v.size(); };
    for (std::uint8_t subtype : kSubtypes) {
        b->ctx.clear();
        taq::PegaPrefixos(req, subtype, b->ctx, chip_parser);
    }
    b->ctx.clear();
    taq::PegaPrefixos(req, req.subtype(), b->ctx);
    taq::read_client_version(req, b->ctx.client);

    // Replies from the request, with a text and a code taken from it.
    std::string_view text = taq::find_prefix(req, "").value_or(taq::replytext::kServiceUnavailable);
    std::string_view code = text.substr(0, std::min<std::size_t>(text.size(), 3));
    taq::simple_reply(req, b->reply, req.type(), text, code);
    taq::add_q004(b->reply, taq::kQ004OriginHost, text);
    taq::add_r11(b->reply, code, text, text);
    taq::add_q004(b->reply, taq::kQ004OriginModule, code);
    taq::empty_reply(req, b->reply, taq::replyresult::kOk);

    // The received bytes taken as a transaction record.
    std::span<const std::uint8_t> rec(req.data.data(), req.length);
    taq::service_unavailable_reply(rec, req.header_version(), (size & 1) != 0, b->reply, text);

    // The reply buffer taken as a tagged area of arbitrary items.
    std::memcpy(b->reply.data.data(), req.data.data(), req.data.size());
    b->reply.length = std::max<std::size_t>(req.length, taq::pdvrec::kArea);
    taq::add_q004(b->reply, taq::kQ004OriginModule, taq::respcode::kUnavailable);
    b->reply.clear();

    // Keeps the lookups from being optimised away.
    static volatile std::size_t sink;
    sink = sink + seen;
    return 0;
}
