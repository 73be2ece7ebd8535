/*
 * Reads the operator message files of a directory slot by slot and turns each fixed-size record
 * into a module name, an optional leading time stamp and a text with card numbers masked.
 * read_operator_messages builds each slot's file name with operator_message_name, reads the file
 * with a size limit, and hands the bytes to parse_operator_message, which uses field_text to pull
 * out each zero-padded field. A file that cannot be read or has the wrong size is not fatal: it
 * becomes a line in problems, and the remaining slots are still read.
 */
#include "console_messages.h"

#include "rot_arqs/operator_message.h"
#include "switch_side.h"

#include "options.h"
#include "qx_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace taq::standin {

namespace {

// Reads at most size bytes from offset and stops at the first 0 byte, so a zero-padded field
// yields only its text; callers must make sure the span covers the whole field.
std::string field_text(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size)
{
    std::string s;
    for (std::size_t i = offset; i < offset + size && bytes[i] != 0; ++i)
        s.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.');
    return s;
}

}  // namespace

std::string operator_message_name(int slot)
{
    char name[32];
    std::snprintf(name, sizeof name, "arq_%04d.msg", slot);
    return name;
}

std::optional<OperatorMessage> parse_operator_message(std::span<const std::uint8_t> bytes, int slot)
{
    // Only a record of exactly the message size is parsed, so anything shorter or longer yields no
    // message.
    if (bytes.size() != opmsg::kSize) return std::nullopt;
    OperatorMessage m;
    m.slot = slot;
    m.module = field_text(bytes, opmsg::kName, opmsg::kNameSize);
    m.text = mask_card_numbers(field_text(bytes, opmsg::kText, opmsg::kTextSize));
    // The writer's time stamp, "DD/MM/YYYY HH:MM:SS ", when the text has one.
    static constexpr char kShape[] = "99/99/9999 99:99:99 ";
    bool stamped = m.text.size() >= opmsg::kStampSize;
    // Each '9' in the shape accepts any digit, and every other character must match exactly; a
    // text shorter than the stamp never counts as stamped.
    for (std::size_t i = 0; stamped && i < opmsg::kStampSize; ++i)
        stamped = kShape[i] == '9' ? m.text[i] >= '0' && m.text[i] <= '9' : m.text[i] == kShape[i];
    if (stamped) {
        // raised keeps all but the stamp's last character, and the whole stamp is cut from the
        // front of the text.
        m.raised = m.text.substr(0, opmsg::kStampSize - 1);
        m.text.erase(0, opmsg::kStampSize);
    }
    return m;
}

std::vector<OperatorMessage> read_operator_messages(const std::string& dir, std::vector<std::string>& problems)
{
    std::vector<OperatorMessage> out;
    // A folder that may not be searched is not one without messages.
    if (::access(dir.c_str(), X_OK) != 0 && errno != ENOENT) {
        problems.push_back(errno == EACCES ? permission_denied(dir)
                                           : dir + ": cannot be read (" + std::strerror(errno) + ")");
        return out;
    }
    for (int slot = 0; slot < opmsg::kSlots; ++slot) {
        const std::string path = dir + "/" + operator_message_name(slot);
        std::string text;
        // Never waits on a FIFO put where a message file should be.
        const QxStatus s = qx::read_regular_file(path, opmsg::kSize + 1, text);
        if (s == QX_ENOENT) continue;
        if (s != QX_OK && s != QX_EFBIG) {
            problems.push_back(s == QX_EACCES ? permission_denied(path)
                                              : path + ": cannot be read (" + qx::open_problem_text(s) + ")");
            continue;
        }
        // An oversized file is replaced by kSize + 1 zero bytes, so parsing fails on size and the
        // problem reads "more than" a message.
        if (s == QX_EFBIG) text.assign(opmsg::kSize + 1, '\0');   // more than a message holds
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        if (auto m = parse_operator_message(bytes, slot)) out.push_back(std::move(*m));
        else
            problems.push_back(path + ": " + (s == QX_EFBIG ? std::string("more than ") : std::string()) +
                               std::to_string(s == QX_EFBIG ? opmsg::kSize : bytes.size()) +
                               " bytes, not a message of " + std::to_string(opmsg::kSize));
    }
    return out;
}

}  // namespace taq::standin
