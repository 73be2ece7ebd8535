// What the module tells about the records it writes to the transaction log.
#pragma once

#include "qx_status.h"

#include <cstdint>
#include <span>

namespace taq {

// Told of every record the module stores in the transaction log, and of the
// records the start-up scan reads, so that what is kept in memory about the
// day (counts by outcome, the last host answer) follows the log. Called by
// the thread that wrote the record, under the module lock or during
// inicializa; it must not use the log.
class RecordObserver {
public:
    // The main record as the log now holds it.
    virtual void record_stored(std::span<const std::uint8_t> main) = 0;
    // The log refused to write the record (status: why).
    virtual void record_refused(std::span<const std::uint8_t> main, QxStatus status) = 0;

protected:
    ~RecordObserver() = default;
};

}  // namespace taq
