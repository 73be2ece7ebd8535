/*
 * Reads, writes and pages a table set, and builds sample sets. parse walks the text line by line
 * into a TableSet: directives, the version, plans and coded records. format turns a set back into
 * text; read_file and write_file wrap the two around file access. setup_pages and insurance_pages
 * cut a set into the pages the host serves. sample builds a set from the sample installation's
 * records plus generated products, ranges, AIDs, CA keys and plans.
 */
#include "tables/table_set.h"

#include "qx_file.h"
#include "tables/sample_installation.h"

#include <cstdio>
#include <cstdlib>

namespace taq::tableset {

namespace {

// Cuts or fills to exactly width characters, so "AB" at width 4 gives "AB  " and a longer string
// is truncated.
std::string padded(std::string s, std::size_t width, char fill = ' ')
{
    s.resize(width, fill);
    return s;
}

// Pads with zeros to at least width but never truncates, so digits(1234, 2) gives "1234".
std::string digits(int n, int width)
{
    char b[32];
    std::snprintf(b, sizeof b, "%0*d", width, n);
    return b;
}

// Deterministic hexadecimal filler.
std::string hex_fill(std::size_t n, unsigned seed)
{
    // Each step is a linear congruential update that wraps in unsigned arithmetic, and bits 16 to
    // 19 pick the hex digit. The same n and seed always give the same string.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = kHex[(seed >> 16) & 15];
    }
    return out;
}

// True only when line starts with directive and everything after it parses as a base-10 number.
// "!page-size " (nothing after) and "!page-size 12x" both fail. A sign or leading blanks are
// accepted by strtol, so "-5" reaches the range checks.
bool number_after(const std::string& line, const char* directive, long& out)
{
    const std::string d(directive);
    if (line.compare(0, d.size(), d) != 0) return false;
    const std::string rest = line.substr(d.size());
    char* end = nullptr;
    out = std::strtol(rest.c_str(), &end, 10);
    return !rest.empty() && *end == '\0';
}

}  // namespace

std::optional<TableSet> parse(const std::string& text, std::string& error)
{
    TableSet set;
    std::size_t pos = 0;
    int line_no = 0;
    // A last line without a newline ends at text.size(). A trailing newline ends the loop without
    // an extra empty line.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // Only one CR at the very end is removed, because records may end in blanks that must be
        // kept.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const char code = line[0];
        long n = 0;
        if (code == '!') {
            // The directives are tried in turn; a prefix that does not match falls through to the
            // next. A line matching none, or out of range, stops the parse with an error.
            if (number_after(line, "!page-size ", n) && n >= 1 && n <= static_cast<long>(kMaxPageSize))
                set.page_size = static_cast<std::size_t>(n);
            else if (number_after(line, "!bad-page-number ", n) && n >= 1 && n <= 998)
                set.bad_page_number = static_cast<int>(n);
            else if (number_after(line, "!bad-page-times ", n) && n >= 1 && n <= 999)
                set.bad_page_times = static_cast<int>(n);
            else if (number_after(line, "!silent-page ", n) && n >= 1 && n <= 998)
                set.silent_page = static_cast<int>(n);
            else if (line.size() > 3 && line.compare(line.size() - 3, 1, " ") == 0 && line.substr(line.size() - 2) != "00" &&
                     number_after(line.substr(0, line.size() - 3), "!deny-page ", n) && n >= 1 && n <= 998) {
                // For "!deny-page 7 96", the last three characters are a blank and "96" (not
                // "00"), and the rest parses as page 7.
                set.denied_page = static_cast<int>(n);
                set.denied_code = line.substr(line.size() - 2);
            } else {
                error = "line " + std::to_string(line_no) + ": unknown directive or value out of range: " + line;
                return std::nullopt;
            }
        } else if (code == 'V') {
            // The three characters after 'V' are taken as they are, without checking that they are
            // digits.
            if (line.size() != 4) {
                error = "line " + std::to_string(line_no) + ": the insurance version needs 3 characters";
                return std::nullopt;
            }
            set.insurance_version = line.substr(1);
        } else if (code == 'P') {
            // Stored without a length check; insurance_pages pads or cuts each plan to
            // kPlanLength.
            set.plans.push_back(line.substr(1));
        } else if ((code >= '0' && code <= '9') || code == 'S') {
            // The record keeps its code character. Duplicates are kept in file order, which is the
            // order setup_pages concatenates them.
            set.records.push_back(line);
        } else {
            error = "line " + std::to_string(line_no) + ": unknown record code '" + std::string(1, code) + "'";
            return std::nullopt;
        }
    }
    // A directive or V line that appears again overrides the earlier one.
    return set;
}

std::string format(const TableSet& set)
{
    std::string out = "# Valmoro table set: one setup record per line (table code and data),\n"
                      "# V insurance version, P insurance plans, ! directives of the host stand-in\n";
    // Only directives that differ from the TableSet defaults are written. Records come before the
    // V and P lines, whatever order the source text used.
    if (set.page_size != kMaxPageSize) out += "!page-size " + std::to_string(set.page_size) + "\n";
    if (set.bad_page_number != 0) out += "!bad-page-number " + std::to_string(set.bad_page_number) + "\n";
    if (set.bad_page_times != 1) out += "!bad-page-times " + std::to_string(set.bad_page_times) + "\n";
    if (set.silent_page != 0) out += "!silent-page " + std::to_string(set.silent_page) + "\n";
    if (set.denied_page != 0) out += "!deny-page " + std::to_string(set.denied_page) + " " + set.denied_code + "\n";
    for (const std::string& r : set.records) out += r + "\n";
    out += "V" + set.insurance_version + "\n";
    for (const std::string& p : set.plans) out += "P" + p + "\n";
    return out;
}

// Any read failure maps to QX_ENOENT, and a parse failure to QX_EINVAL with parse's message. out
// changes only on success.
QxStatus read_file(const std::string& path, TableSet& out, std::string& error)
{
    std::string text;
    if (!qx::read_file(path, text)) {
        error = "cannot read " + path;
        return QX_ENOENT;
    }
    std::optional<TableSet> set = parse(text, error);
    if (!set) return QX_EINVAL;
    out = std::move(*set);
    return QX_OK;
}

QxStatus write_file(const std::string& path, const TableSet& set)
{
    return qx::write_file_atomic(path, format(set));
}

// Records are joined with no separator, so one record can span two pages. Records totalling 4000
// characters at size 1998 give pages of 1998, 1998 and 4. An empty set gives one empty page.
std::vector<std::string> setup_pages(const TableSet& set)
{
    std::string all;
    for (const std::string& r : set.records) all += r;
    std::vector<std::string> pages;
    const std::size_t size = set.page_size == 0 ? kMaxPageSize : set.page_size;
    for (std::size_t at = 0; at < all.size(); at += size) pages.push_back(all.substr(at, size));
    if (pages.empty()) pages.emplace_back();
    return pages;
}

std::vector<std::string> insurance_pages(const TableSet& set)
{
    std::vector<std::string> pages;
    std::size_t at = 0;
    do {
        // With 100 plans, the pages hold 45, 45 and 10 plans, each being version, two-digit count,
        // then 22 characters per plan. With no plans, n is 0 and the single page is the version
        // plus "00".
        const std::size_t n = std::min(kPlansPerPage, set.plans.size() - at);
        std::string page = set.insurance_version + digits(static_cast<int>(n), 2);
        for (std::size_t i = 0; i < n; ++i) page += padded(set.plans[at + i], kPlanLength);
        pages.push_back(std::move(page));
        at += n;
    } while (at < set.plans.size());
    return pages;
}

// Zero-filled 325-character record with fields written at fixed offsets; anything not written
// stays '0'. The AID is "A0000000" plus the index in 2*aid_bytes-8 digits: aid_bytes 7 gives 14
// characters, blank-padded to 32.
std::string sample_aid(int product, int index, int aid_bytes)
{
    std::string s(325, '0');
    auto put = [&s](std::size_t off, const std::string& v) { s.replace(off, v.size(), v); };
    put(0, "01");
    put(2, digits(product % 10, 1));
    put(3, "01");
    put(5, digits(product, 3));
    put(8, digits(aid_bytes, 2));
    put(10, padded("A0000000" + digits(index, 2 * aid_bytes - 8), 32, ' '));
    put(42, "01");
    put(44, padded("VALMORO " + digits(product, 3), 16));
    put(60, index % 2 == 0 ? "03" : "01");
    put(62, "008C008C0002");
    put(74, "000000");
    put(81, "000000000000000");
    put(96, "0986");
    put(100, "00000000");
    put(114, "0000010000");
    put(126, "0000000000");
    put(165, padded("9F02069F03069F1A0295055F2A029A039C01", 40));
    put(205, padded("8A02", 40));
    put(295, "0000050000");
    put(305, "0000020000");
    put(315, "  00010000");
    return s;
}

// The modulus length cycles through 176, 192, 208 and 224 by index % 4. For example, index 5 gives
// 192, written as 384 generated hex characters blank-padded to 496.
std::string sample_cakey(int index)
{
    std::string s(570, '0');
    auto put = [&s](std::size_t off, const std::string& v) { s.replace(off, v.size(), v); };
    put(0, "1");
    put(1, "01");
    put(3, "A000000" + digits(index % 1000, 3));
    put(13, digits(index % 100, 2));
    put(15, "1");
    put(16, "311230");
    const int modulus = 176 + (index % 4) * 16;   // 1408 to 1984 bits
    put(22, digits(modulus, 3));
    put(25, padded(hex_fill(static_cast<std::size_t>(modulus) * 2, static_cast<unsigned>(index)), 496, ' '));
    put(521, "3");
    put(522, padded(hex_fill(40, static_cast<unsigned>(index) + 7), 48, ' '));
    return s;
}

// version10 is cut, or '0'-filled on the right, to 10 characters.
std::string sample_setup(const std::string& version10)
{
    std::string s(319, '0');
    auto put = [&s](std::size_t off, const std::string& v) { s.replace(off, v.size(), v); };
    put(0, "00000000734");
    put(11, padded("VALMORO ESTABELECIMENTO", 40));
    // The version: the load stores it and the host messages report it.
    put(154, padded(version10, 10, '0'));
    put(171, "5999");
    put(181, "11");   // send the setup and insurance versions (bit 122, offsets 181 and 182)
    return s;
}

// Records go in this order: setup, products (0), ranges (4), parameters (5), vector (6), AIDs (1),
// CA keys (2), tag lists (7), 8 entries, then 9 entries. Base records are sorted by key prefix.
TableSet sample(const Size& size)
{
    TableSet set;
    set.records.push_back("S" + sample_setup("0000000001"));
    const sample::SampleTables base = sample::sample_tables();
    auto starts = [](const std::string& key, const char* prefix) { return key.rfind(prefix, 0) == 0; };
    std::vector<std::string> products, ranges, params;
    std::string vector;
    for (const auto& [key, value] : base.records) {
        if (starts(key, "produto_")) products.push_back(padded(value, 40));
        else if (starts(key, "range_")) ranges.push_back(value);
        else if (starts(key, "par_transacao_")) params.push_back(padded(value, 59));
        else if (key == "transacao") vector = value;
    }
    // More products of the credit kind, each with its own ranges.
    for (int p = static_cast<int>(products.size()) + 1; p <= size.products; ++p) {
        // Product numbers continue after the base products. With 2 base products and size.products
        // 5, products 3 to 5 are generated; none are generated when size.products is not above the
        // base count.
        products.push_back(padded(digits(p, 3) + padded("PRODUTO " + digits(p, 3), 30) + "01 15", 40));
        for (int r = 0; r < size.ranges_per_product; ++r) {
            // For p=3 and r=1, low is 6000000000 + 31*100000 = 6003100000 and high is 6003199999.
            // r repeats its ranges from 10 on.
            const long long low = 6000000000LL + (static_cast<long long>(p) * 10 + r % 10) * 100000LL;
            ranges.push_back(digits(p, 3) + std::to_string(low) + std::to_string(low + 99999));
        }
    }
    for (const std::string& r : products) set.records.push_back("0" + r);
    for (const std::string& r : ranges) set.records.push_back("4" + r);
    for (const std::string& r : params) set.records.push_back("5" + r);
    // Padded with '0' to 44 characters; it is all zeros when the base has no "transacao" record.
    set.records.push_back("6" + padded(vector, 44, '0'));
    for (int i = 1; i <= size.aids; ++i)
        set.records.push_back("1" + sample_aid(i % 2 == 1 ? 1 : 2, i, 7));
    for (int i = 1; i <= size.cakeys; ++i) set.records.push_back("2" + sample_cakey(i));
    set.records.push_back("7" "001" "012" "9F029F039F1A" "008" "8A029F36");
    set.records.push_back("7" "002" "008" "9F269F27" "000");
    for (int i = 1; i <= 3; ++i) set.records.push_back("8" + digits(i, 5));
    for (int p = 1; p <= size.products; ++p) set.records.push_back("9" + digits(p, 3) + "03" "010203");
    for (int i = 1; i <= size.plans; ++i)
        set.plans.push_back(padded(digits(i, 3) + "SEGURO " + digits(i, 3) + " " + digits(990 * i, 6), kPlanLength));
    set.insurance_version = "001";
    return set;
}

}  // namespace taq::tableset
