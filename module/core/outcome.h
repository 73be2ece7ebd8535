// What handling a PDV request, a host message, a step of the table load or
// an expired transaction leads to, as values: the handlers below runtime/
// decide and return these; runtime/ carries them out through the ports, in
// the order given, under the same hold of the module lock. Every message
// that leaves the process (a reply to a terminal, a message to the host, a
// BIN list) is one of these steps; what the log records the handler writes
// itself.
#pragma once

#include "core/module.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace taq {

// The audit's masking sides (rot_arqs/trace.h): replies and host messages.
constexpr int kAuditPdvSide = 0;
constexpr int kAuditHostSide = 1;

// A reply to a terminal: the bytes of the reply as built, wiped when the
// step is dropped (replies carry card data), and the ranges of it the audit
// masks.
struct SendReply {
    std::vector<std::uint8_t> bytes;
    std::vector<MaskRange> masks;

    SendReply() = default;
    explicit SendReply(const PdvReply& r, std::vector<MaskRange> audit_masks = {})
        : bytes(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(std::min(r.length, r.data.size()))),
          masks(std::move(audit_masks))
    {
    }
    SendReply(const SendReply&) = default;
    SendReply(SendReply&&) noexcept = default;
    SendReply& operator=(const SendReply&) = default;
    SendReply& operator=(SendReply&&) noexcept = default;
    ~SendReply() { qx::secure_zero(bytes.data(), bytes.size()); }
};
// A message to the host on the driver channel: the driver's message type,
// its header (the transaction's "00" + NSU, or the header the advice names)
// and the message as built, with the ranges of it the audit masks (card
// data); wiped when the step is dropped.
struct SendToHost {
    std::uint8_t type = 0;
    std::string header;
    std::vector<std::uint8_t> bytes;
    std::vector<MaskRange> masks;

    SendToHost() = default;
    SendToHost(std::uint8_t t, std::string_view h, const OutgoingHostMessage& message)
        : type(t), header(h),
          bytes(message.bytes.begin(),
                message.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(message.length, message.bytes.size()))),
          masks(audit_mask_ranges(kAuditHostSide))
    {
    }
    SendToHost(const SendToHost&) = default;
    SendToHost(SendToHost&&) noexcept = default;
    SendToHost& operator=(const SendToHost&) = default;
    SendToHost& operator=(SendToHost&&) noexcept = default;
    ~SendToHost() { qx::secure_zero(bytes.data(), bytes.size()); }
};
// The company's terminal opening completed: the company is open and the
// requests parked behind the opening are handled again.
struct CompanyOpened {
    std::size_t slot = 0;
};
// The company's opening is due again; the requests parked behind it are
// answered "Servico indisp.".
struct ReopenCompany {
    std::size_t slot = 0;
};
// The company's BIN list goes to the switch's PDV manager.
struct SendBinList {
    std::size_t slot = 0;
};
// An answer announced new tables: the load requests its first page, built
// from the announcing answer's record.
struct StartTableLoad {
    std::size_t slot = 0;
    TxRecordPair announcing;
};
// The opening or a load page of the company got no answer in time: a load
// under way is given up and a waiting forced-load terminal answered.
struct ExpireTableLoad {
    std::size_t slot = 0;
    TxRecordPair record;
};
// The host acknowledged a reversal: its repetition ends.
struct CancelRetry {
    std::string company, nsu, mmdd;
};

using FollowUp =
    std::variant<SendReply, SendToHost, CompanyOpened, ReopenCompany, SendBinList, StartTableLoad, ExpireTableLoad,
                 CancelRetry>;

// The follow-ups of one handled message or event, in order.
struct [[nodiscard]] Outcome {
    std::vector<FollowUp> steps;

    template <typename Step>
    void add(Step&& step)
    {
        steps.emplace_back(std::forward<Step>(step));
    }
    void add(Outcome&& later)
    {
        for (FollowUp& s : later.steps) steps.push_back(std::move(s));
        later.steps.clear();
    }
    // A reply built in place (the module's reply buffer): its bytes become
    // the step and leave the buffer wiped, as a send would.
    void reply(PdvReply& r, std::vector<MaskRange> audit_masks = {})
    {
        steps.emplace_back(SendReply(r, std::move(audit_masks)));
        qx::secure_zero(r.data.data(), std::min(r.length, r.data.size()));
        r.length = 0;
    }
    // The host message built in place (m.out), with the audit's ranges of
    // it as montamsg left them: its bytes become the step and leave the
    // buffer wiped, as a send would.
    void to_host(std::uint8_t type, std::string_view header, OutgoingHostMessage& message)
    {
        steps.emplace_back(SendToHost(type, header, message));
        message.clear();
    }
    bool empty() const { return steps.empty(); }
};

}  // namespace taq
