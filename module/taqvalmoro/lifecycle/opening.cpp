/*
 * Builds the PDV's answers to terminal services and settles the requests parked while a company's
 * terminal opening is under way. terminal_service opens the company through abre_pdv when needed,
 * then answers an opening with a 'D' text item and a 'C' configuration item, or queues the BIN
 * list for a table request. opening_completion marks the company open and replays its parked
 * requests, while reopen_company and answer_parked_unavailable answer them as unavailable. All of
 * them share the module's request and reply buffers and return their effects as Outcome steps.
 */
#include "lifecycle/opening.h"

#include "servicos/pdv_replies.h"
#include "qx_bytes.h"
#include "txlog/txlog.h"

#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"
#include "pdv/abre_pdv.h"
#include "pdv/dispatch.h"
#include "lifecycle/lifecycle.h"
#include "core/prefixes.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace taq {

namespace {

// MMDD of the local day `days` after today (the calendar's own leap years).
std::string date_after(const std::tm& today, int days)
{
    // mktime normalises an overflowing day into later months and years: 31 December plus 30 is day
    // 61 of December, which becomes 30 January, so "0130".
    std::tm t{};
    t.tm_year = today.tm_year;
    t.tm_mon = today.tm_mon;
    t.tm_mday = today.tm_mday + days;
    t.tm_hour = 12;  // clear of any daylight-saving change
    // -1 lets mktime decide whether daylight saving applies.
    t.tm_isdst = -1;
    std::mktime(&t);
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d", t.tm_mon + 1, t.tm_mday);
    return b;
}

}  // namespace

std::string opening_configuration_item(const EmpresaCnfRecord& cnf, const std::tm& today)
{
    const auto& b = cnf.bytes();
    auto chars = [&b](std::size_t off, std::size_t n) { return std::string(b.begin() + off, b.begin() + off + n); };
    // The item starts with the record's terminal parameter bytes; the tests show 72 of them, with
    // the days field at item offset 60.
    std::string item = chars(empresacnf::kTerminalParams, empresacnf::kTerminalParamsLength);
    // A number of days when the field's last byte is 0: the date that many
    // days from today.
    constexpr std::size_t days_end = empresacnf::kTerminalDays + empresacnf::kTerminalDaysLength - 1;
    if (b[days_end] == 0) {
        int days = 0;
        // Only leading digits count, up to the zero byte or the first non-digit: "30\0\0" gives
        // 30, and "0\0\0\0" or a field with no digits gives today.
        for (std::size_t i = empresacnf::kTerminalDays; i < days_end && b[i] >= '0' && b[i] <= '9'; ++i)
            days = days * 10 + (b[i] - '0');
        // The MMDD replaces the field in the item only; the record is const and stays unchanged.
        item.replace(empresacnf::kTerminalDays - empresacnf::kTerminalParams, empresacnf::kTerminalDaysLength,
                     date_after(today, days));
    }
    // Two raw bytes of each field are appended as stored, then the opening bytes; in the tests
    // this makes 72 + 6 + 3 = 81 bytes.
    for (std::size_t off : {empresacnf::kHostTimeout, empresacnf::kOpeningValue1, empresacnf::kOpeningValue2}) item += chars(off, 2);
    item += chars(empresacnf::kOpeningBytes, empresacnf::kOpeningBytesLength);
    return item;
}

Outcome terminal_service(Module& m)
{
    Outcome out;
    const std::uint8_t subtype = m.request.subtype();
    std::optional<std::size_t> slot = m.companies.find(m.request.company());
    // Taken before abre_pdv can open the company, so a table request is served only when the
    // company was already open on arrival.
    const bool was_open = slot && m.companies.at(*slot).state == kCompanyOpen;
    // With no slot, or one still waiting for its opening, abre_pdv is asked for a slot and may
    // leave none.
    if (!slot || m.companies.at(*slot).state == kCompanyOpeningNeeded) slot = abre_pdv(m, m.request, out);
    if (!slot) {
        // Only an opening is refused with a reply; a table request for a company without a slot
        // gets none.
        if (subtype == pdvservice::kOpening) {
            simple_reply(m.request, m.reply, replyresult::kRefused, replytext::kNoConfiguration, respcode::kCompanyRefused);
            out.reply(m.reply);
        }
        return out;
    }
    if (subtype == pdvservice::kTableRequest) {
        if (find_prefix(m.request, "SolicitaCarga") && was_open) {
            out.add(SendBinList{*slot});
            // The EMV files are written at once through the port, while the BIN list stays a step
            // for the caller to carry out.
            m.ports.emv->write_emv_files(m, *slot);
        }
        return out;
    }
    // Any other subtype yields an empty outcome.
    if (subtype != pdvservice::kOpening) return out;
    const CompanySlot& s = m.companies.at(*slot);
    // Without a configuration record no 'C' item can be built, so the opening is refused as for an
    // unknown company.
    if (!s.config || !s.config->registro) {
        simple_reply(m.request, m.reply, replyresult::kRefused, replytext::kNoConfiguration, respcode::kCompanyRefused);
        out.reply(m.reply);
        return out;
    }
    // Header: the request's first 28 bytes, result 0, offsets 16-17 zero;
    // then 'D' "Terminal Aberto" and 'C' with the configuration.
    std::uint8_t* r = m.reply.data.data();
    std::memcpy(r, m.request.data.data(), 28);
    r[pdvrec::kType] = replyresult::kOk;
    r[16] = 0;
    r[17] = 0;
    std::size_t pos = pdvrec::kArea;
    const std::string_view text = replytext::kTerminalOpened;
    // Each item's length byte also counts its tag: "Terminal Aberto" has 15 characters, so 16.
    r[pos++] = static_cast<std::uint8_t>(text.size() + 1);
    r[pos++] = pdvrec::kTagDisplay;
    std::memcpy(r + pos, text.data(), text.size());
    pos += text.size();
    const std::string item = opening_configuration_item(*s.config->registro, m.env.clock.local());
    r[pos++] = static_cast<std::uint8_t>(item.size() + 1);
    r[pos++] = 'C';
    std::memcpy(r + pos, item.data(), item.size());
    pos += item.size();
    // As in the tests, 17 bytes for the 'D' item and 83 for the 81-byte 'C' item make an area of
    // 100.
    const std::size_t area = pos - pdvrec::kArea;
    qx::put_le16(r + pdvrec::kAreaLength, static_cast<std::uint16_t>(area));
    m.reply.length = pos;
    out.reply(m.reply);
    return out;
}


Outcome opening_completion(Module& m, std::size_t slot)
{
    Outcome out;
    // The PIN pads' EMV files are checked against the company's tables at
    // every opening: a pair damaged or left half-published is rebuilt.
    if (m.companies.at(slot).tables) m.ports.emv->write_emv_files(m, slot);
    // Set before the replay so that the replayed requests find their company open.
    m.companies.at(slot).state = kCompanyOpen;
    const std::string company = m.companies.at(slot).code;
    std::size_t i = 0;
    while (i < m.parked.size()) {
        ParkedRequest& e = m.parked.at(i);
        // Entries of other companies, and entries whose request was already answered, stay in
        // place and i moves on.
        if (e.company != company || !e.holds_request()) {
            ++i;
            continue;
        }
        m.request.clear();
        // Copies at most the request buffer's size.
        const std::size_t n = std::min(e.request.size(), m.request.data.size());
        std::memcpy(m.request.data.data(), e.request.data(), n);
        m.request.length = static_cast<std::uint16_t>(n);
        m.request.taken = m.env.clock.local();
        // Removal shifts later entries down, so i is not advanced and the next entry is now at i.
        m.parked.remove(i);
        out.add(trata_trn_pdv(m));
        // Each request leaves the shared buffers as a fresh one finds them.
        clear_after_message(m);
    }
    return out;
}

Outcome reopen_company(Module& m, std::size_t slot)
{
    m.companies.at(slot).state = kCompanyReopenDue;
    return answer_parked_unavailable(m, m.companies.at(slot).code);
}

Outcome answer_parked_unavailable(Module& m, std::optional<std::string_view> company)
{
    Outcome out;
    for (std::size_t i = 0; i < m.parked.size(); ++i) {
        ParkedRequest& e = m.parked.at(i);
        // With no company named, every entry that still holds a request is answered.
        if ((company && e.company != *company) || !e.holds_request()) continue;
        m.request.clear();
        const std::size_t n = std::min(e.request.size(), m.request.data.size());
        std::memcpy(m.request.data.data(), e.request.data(), n);
        m.request.length = static_cast<std::uint16_t>(n);
        // release keeps the entry but drops its request, so a later completion finds nothing there
        // to replay.
        e.release();
        simple_reply(m.request, m.reply, replyresult::kUnavailable, replytext::kServiceUnavailable, respcode::kUnavailable);
        out.reply(m.reply);
        // Cleared after each reply so the next copy starts from an empty request.
        m.request.clear();
    }
    return out;
}

}  // namespace taq
