// The module's side of the host link alarm: frames of its network dropped
// undelivered are told to the alarm with the company of their NSU, as far
// as the day's records tell it.
#pragma once

#include "libcomdrivers/driver_channels.h"
#include "libcomdrivers/host_link.h"
#include "status/day_tally.h"

namespace taq::status {

// The listener for DriverChannels::set_undelivered_listener.
DriverChannels::UndeliveredListener undelivered_to_alarm(DayTally& tally, HostLinkAlarm& link, int network);

}  // namespace taq::status
