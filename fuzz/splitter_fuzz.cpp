// The splitter over arbitrary received messages: it must never read outside
// the message, and every field it reports must lie inside it and respect its
// row's maximum.
#include "montamsg/field_table.h"
#include "montamsg/montamsg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    taq::ReceivedFields rx;
    if (!taq::split_message({data, size}, rx)) {
        for (int bit = 1; bit <= 128; ++bit)
            if (rx.has(bit)) std::abort();
        return 0;
    }
    for (int bit = 1; bit <= 128; ++bit) {
        if (!rx.has(bit)) continue;
        const taq::hostmsg::FieldRow* row = taq::hostmsg::field_row(bit);
        if (row == nullptr) std::abort();
        if (rx.data[bit] < data || rx.data[bit] + rx.length[bit] > data + size) std::abort();
        std::size_t limit = row->type == taq::hostmsg::kBinary ? row->max / 8 * 2 : row->max;
        if (rx.length[bit] > limit) std::abort();
    }
    return 0;
}
