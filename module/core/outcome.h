// What handling a host answer, a step of the table load or an expired
// transaction leads to, as values: the handlers below runtime/ decide and
// return these; runtime/ carries them out through the ports, in the order
// given, under the same hold of the module lock.
#pragma once

#include "core/module.h"
#include "qx_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace taq {

// A reply to a terminal: the bytes of the reply as built, wiped when the
// step is dropped (replies carry card data).
struct SendReply {
    std::vector<std::uint8_t> bytes;

    SendReply() = default;
    explicit SendReply(const PdvReply& r)
        : bytes(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(std::min(r.length, r.data.size())))
    {
    }
    SendReply(const SendReply&) = default;
    SendReply(SendReply&&) noexcept = default;
    SendReply& operator=(const SendReply&) = default;
    SendReply& operator=(SendReply&&) noexcept = default;
    ~SendReply() { qx::secure_zero(bytes.data(), bytes.size()); }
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
    std::variant<SendReply, CompanyOpened, ReopenCompany, SendBinList, StartTableLoad, ExpireTableLoad, CancelRetry>;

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
    void reply(PdvReply& r)
    {
        steps.emplace_back(SendReply(r));
        qx::secure_zero(r.data.data(), std::min(r.length, r.data.size()));
        r.length = 0;
    }
    bool empty() const { return steps.empty(); }
};

}  // namespace taq
