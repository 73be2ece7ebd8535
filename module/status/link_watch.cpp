#include "status/link_watch.h"

#include <string>

namespace taq::status {

DriverChannels::UndeliveredListener undelivered_to_alarm(DayTally& tally, HostLinkAlarm& link, int network)
{
    return [&tally, &link, network](int frame_network, std::string_view header8) {
        if (frame_network != network) return;
        // The module's frames carry "00" and the record's NSU in their header.
        std::string nsu(header8.size() > 2 ? header8.substr(2) : std::string_view());
        while (!nsu.empty() && (nsu.back() == ' ' || nsu.back() == '\0')) nsu.pop_back();
        link.undelivered(nsu.empty() ? std::string() : tally.company_of_nsu(nsu), nsu);
    };
}

}  // namespace taq::status
