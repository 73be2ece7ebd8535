#include "console_messages.h"

#include "rot_arqs/operator_message.h"
#include "switch_side.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace taq::standin {

namespace {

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
    if (bytes.size() != opmsg::kSize) return std::nullopt;
    OperatorMessage m;
    m.slot = slot;
    m.module = field_text(bytes, opmsg::kName, opmsg::kNameSize);
    m.text = mask_card_numbers(field_text(bytes, opmsg::kText, opmsg::kTextSize));
    // The writer's time stamp, "DD/MM/YYYY HH:MM:SS ", when the text has one.
    static constexpr char kShape[] = "99/99/9999 99:99:99 ";
    bool stamped = m.text.size() >= opmsg::kStampSize;
    for (std::size_t i = 0; stamped && i < opmsg::kStampSize; ++i)
        stamped = kShape[i] == '9' ? m.text[i] >= '0' && m.text[i] <= '9' : m.text[i] == kShape[i];
    if (stamped) {
        m.raised = m.text.substr(0, opmsg::kStampSize - 1);
        m.text.erase(0, opmsg::kStampSize);
    }
    return m;
}

std::vector<OperatorMessage> read_operator_messages(const std::string& dir, std::vector<std::string>& problems)
{
    std::vector<OperatorMessage> out;
    for (int slot = 0; slot < opmsg::kSlots; ++slot) {
        const std::string path = dir + "/" + operator_message_name(slot);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            problems.push_back(path + ": cannot be read");
            continue;
        }
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (auto m = parse_operator_message(bytes, slot)) out.push_back(std::move(*m));
        else
            problems.push_back(path + ": " + std::to_string(bytes.size()) + " bytes, not a message of " +
                               std::to_string(opmsg::kSize));
    }
    return out;
}

}  // namespace taq::standin
