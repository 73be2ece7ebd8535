/*
 * Connects the driver's notices of dropped frames and the module's time-out table to the host link
 * alarm: the listener maps a frame's NSU to a company through the tally, and waiting_for_host
 * counts the requests sent since a given time.
 */
#include "status/link_watch.h"

#include <map>
#include <string>

namespace taq::status {

DriverChannels::UndeliveredListener undelivered_to_alarm(DayTally& tally, HostLinkAlarm& link, int network)
{
    // tally and link are captured by reference and must outlive the listener.
    return [&tally, &link, network](int frame_network, std::string_view header8) {
        if (frame_network != network) return;
        // The module's frames carry "00" and the record's NSU in their header.
        std::string nsu(header8.size() > 2 ? header8.substr(2) : std::string_view());
        while (!nsu.empty() && (nsu.back() == ' ' || nsu.back() == '\0')) nsu.pop_back();
        link.undelivered(nsu.empty() ? std::string() : tally.company_of_nsu(nsu), nsu);
    };
}

WaitingForHost waiting_for_host(const Module& m, std::int64_t after)
{
    WaitingForHost w;
    std::map<std::string, std::int64_t, std::less<>> timeout_of;  // per company, looked up once
    for (std::size_t i = 0; i < m.timeouts.size(); ++i) {
        const TimeoutEntry& e = m.timeouts.at(i);
        auto t = timeout_of.find(e.company);
        if (t == timeout_of.end()) {
            std::int64_t seconds = 0;
            // A company not found gets a time-out of 0, so its sending time is its expiry.
            if (const auto slot = m.companies.find(e.company)) seconds = host_timeout(m.companies.at(*slot));
            t = timeout_of.emplace(e.company, seconds).first;
        }
        // Example: expiry 1000 with a 30 s time-out gives 970, skipped when after is 980.
        const std::int64_t sent = e.expiry - t->second;
        if (sent < after) continue;
        ++w.count;
        // On equal sending times the first entry is kept.
        if (w.count == 1 || sent < w.oldest) {
            w.oldest = sent;
            w.company = e.company;
            // For a reversal the NSU given is that of the reversed record.
            w.nsu = e.reversal != 0 ? e.reversed_nsu : e.nsu;
        }
    }
    return w;
}

}  // namespace taq::status
