// The protected-INI library's lookups on arbitrary plain content, with
// arbitrary names and buffer sizes. Besides not crashing or reading or
// writing outside the buffers, a value must fit its buffer, be terminated
// and have the length returned, and the section list must be well formed
// within the size given.
#include "ruxal_core.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "ruxal_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(40);
    const std::string name = in.ConsumeRandomLengthString(40);
    const std::size_t value_size = in.ConsumeIntegralInRange<std::size_t>(1, 4000);
    const std::size_t list_size = in.ConsumeIntegralInRange<std::size_t>(1, 2000);
    const std::string content = in.ConsumeRemainingBytesAsString();

    // Exact-size heap buffers, so that any overrun is caught.
    std::vector<char> value(value_size, 'x');
    const int n = ruxal::find_value(content, section, name, value.data(), value.size());
    check(n >= 0 && static_cast<std::size_t>(n) < value_size, "value longer than its buffer");
    check(static_cast<std::size_t>(n) <= ruxal::kMaxValueLength, "value longer than the limit");
    check(std::strlen(value.data()) == static_cast<std::size_t>(n), "value length differs from the result");

    std::vector<char> names(list_size, 'x');
    const int count = ruxal::list_sections(content, names.data(), names.size());
    check(count >= 0, "negative section count");
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const void* nul = std::memchr(names.data() + at, '\0', names.size() - at);
        check(nul != nullptr, "section name without its NUL");
        at = static_cast<std::size_t>(static_cast<const char*>(nul) - names.data()) + 1;
        check(at < names.size(), "no room for the final NUL");
    }
    check(at < names.size() && names[at] == '\0', "section list not ended by a NUL");

    // Protection round trip of the same content.
    if (!content.empty() && std::strlen(section.c_str()) >= ruxal::kKeyLength) {
        std::string bytes = content;
        auto* p = reinterpret_cast<unsigned char*>(bytes.data());
        ruxal::apply(ruxal::Transform::protect, {p, bytes.size()}, section.c_str());
        ruxal::apply(ruxal::Transform::unprotect, {p, bytes.size()}, section.c_str());
        check(bytes == content, "protect then unprotect changed the content");
    }
    return 0;
}
