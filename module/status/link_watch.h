// The module's side of the host link alarm: frames of its network dropped
// undelivered are told to the alarm with the company of their NSU, as far
// as the day's records tell it; and once a second the requests that wait
// for the host since its last message are told to it from the time-out
// table.
#pragma once

#include "core/module.h"
#include "libcomdrivers/driver_channels.h"
#include "libcomdrivers/host_link.h"
#include "status/day_tally.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace taq::status {

// The listener for DriverChannels::set_undelivered_listener.
DriverChannels::UndeliveredListener undelivered_to_alarm(DayTally& tally, HostLinkAlarm& link, int network);

// The requests of the time-out table sent at or after `after` (seconds
// since the epoch): how many, and the oldest one's sending time, company and
// NSU. A request's sending time is its expiry less its company's host
// time-out. Under the module lock.
struct WaitingForHost {
    std::size_t count = 0;
    std::int64_t oldest = 0;
    std::string company, nsu;
};
WaitingForHost waiting_for_host(const Module& m, std::int64_t after);

}  // namespace taq::status
