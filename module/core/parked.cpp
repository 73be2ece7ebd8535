/*
 * Keeps parked request copies keyed by company and terminal. key8 cuts or pads each key to 8
 * characters, so lookups match however wide the caller's text is. park reuses the entry that find
 * returns or appends a new one, and it wipes the earlier copy before storing the new one. remove
 * and clear wipe each copy before they drop the entry.
 */
#include "core/parked.h"

#include "qx_file.h"

namespace taq {

namespace {

// Takes at most the first 8 characters and pads with blanks: "AB" becomes "AB" plus six blanks,
// and a 10-character code loses its last 2.
std::string key8(std::string_view v)
{
    std::string k(v.substr(0, 8));
    k.resize(8, ' ');
    return k;
}

}  // namespace

void ParkedRequest::release()
{
    // The bytes are zeroed before the vector drops them, so freed storage holds no card data.
    if (!request.empty()) qx::secure_zero(request.data(), request.size());
    request.clear();
    request.shrink_to_fit();
}

std::optional<std::size_t> ParkedRequests::find(std::string_view company, std::string_view terminal) const
{
    const std::string c = key8(company), t = key8(terminal);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].company == c && entries_[i].terminal == t) return i;
    return std::nullopt;
}

bool ParkedRequests::park(std::string_view company, std::string_view terminal, std::span<const std::uint8_t> request)
{
    std::optional<std::size_t> i = find(company, terminal);
    if (!i) {
        // The limit only stops a new entry; replacing the copy of an existing entry still works
        // with 199 in use.
        if (entries_.size() >= kMaxUsed) return false;
        entries_.push_back(ParkedRequest{key8(company), key8(terminal), {}});
        i = entries_.size() - 1;
    }
    ParkedRequest& e = entries_[*i];
    // The earlier copy is wiped before assign reuses or replaces its storage.
    e.release();
    e.request.assign(request.begin(), request.end());
    return true;
}

void ParkedRequests::remove(std::size_t index)
{
    if (index >= entries_.size()) return;
    entries_[index].release();
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ParkedRequests::clear()
{
    for (ParkedRequest& e : entries_) e.release();
    entries_.clear();
}

}  // namespace taq
