// Bits 53 (MontaInfoCripto), 70 (MontaCodigoGerenc) and 122.
#include "montamsg/crypto_fields.h"

#include "montamsg/builder.h"
#include "core/version.h"

#include "qx_file.h"

#include <cstring>

namespace taq {

// Both type and usage must be exactly two characters, or nothing matches. The six wanted bytes are
// compared raw against each entry's first six. For example, type "00", class '1', selector '1' and
// usage "03" match the first entry that begins "001103". Entries shorter than six characters are
// skipped.
std::optional<std::string_view> find_working_key(std::span<const std::string> keys, std::string_view type,
                                                 char key_class, char selector, std::string_view usage)
{
    if (type.size() != 2 || usage.size() != 2) return std::nullopt;
    const char want[6] = {type[0], type[1], key_class, selector, usage[0], usage[1]};
    for (const std::string& k : keys)
        if (k.size() >= 6 && std::memcmp(k.data(), want, 6) == 0) return std::string_view(k);
    return std::nullopt;
}

// The result is a view into the entry, so the entry must outlive it. For example,
// "001103A1B2C3..." yields "A1B2C3".
std::string_view working_key_kcv(std::string_view entry)
{
    if (entry.size() < kWorkingKeyKcvOffset + kWorkingKeyKcvLength) return {};
    return entry.substr(kWorkingKeyKcvOffset, kWorkingKeyKcvLength);
}

namespace hostmsg {

namespace {

constexpr const char* kNoKcv = "000000";

// The check value of a working key, or "000000" (logged) when there is none.
std::string_view kcv_or_zeros(const Build& b, char key_class, char selector, std::string_view usage)
{
    // Only entries of type "00" are searched.
    std::optional<std::string_view> entry = find_working_key(b.src.working_keys, "00", key_class, selector, usage);
    std::string_view kcv = entry ? working_key_kcv(*entry) : std::string_view{};
    // Empty covers both no matching entry and an entry too short to hold a check value. In either
    // case a trace is logged and six zeros are returned, so callers always get six characters.
    if (kcv.empty()) {
        TQ_TRACE(kModuleContext, "MontaInfoCripto", "Erro ao procurar o KCV");
        return kNoKcv;
    }
    return kcv;
}

// Subfield "TTTLL" + data into out at n; returns the new size.
std::size_t append(std::array<char, 81>& out, std::size_t n, unsigned tag, std::string_view data)
{
    // The span stops one byte short of the array's end, so the last character of out is never
    // written. The new size is n plus what write_subfield reports writing.
    std::size_t w = write_subfield(tag, data, std::span<char>(out.data() + n, out.size() - 1 - n));
    return n + w;
}

// End of the setup version in the setup record (ten characters from 154).
constexpr std::size_t kSetupVersionEnd = 164;

// A switch of the setup record: '1' at the offset (counted from 0, like the
// version's offsets 154-163).
bool switch_on(std::string_view setup, std::size_t offset)
{
    // A setup text too short to reach the offset counts as off.
    return setup.size() > offset && setup[offset] == '1';
}

}  // namespace

namespace bits {

// Subfield 32 is appended only when a PIN block is present, and subfield 33 only when crypto info
// is present. When neither applies, n stays 0 and put_field clears the bit.
int crypto_info(Build& b, int bit)
{
    const TransactionContext& c = b.m.ctx;
    std::array<char, 81> v{};
    std::size_t n = 0;
    if (!c.pin_block.empty()) {
        std::array<char, 22> data{};
        std::size_t len = 0;
        // The first character is the protection type. For DUKPT ('5') it is then replaced by '3',
        // followed by the key serial number instead of a check value.
        data[len++] = c.pin_protection;
        if (c.pin_protection == '5') {
            // DUKPT: the key serial number identifies the key.
            data[0] = '3';
            std::string_view ksn = c.key_serial.view();
            std::memcpy(data.data() + 1, ksn.data(), ksn.size());
            len += ksn.size();
        } else {
            // Only protection types 1 and 2 name a working key; any other type
            // is sent with the zero check value, so the subfield always
            // carries the seven characters it announces.
            std::string_view kcv = kNoKcv;
            if (c.pin_protection == '1' || c.pin_protection == '2') kcv = kcv_or_zeros(b, c.pin_protection, '1', "03");
            else TQ_TRACE(kModuleContext, "MontaInfoCripto", "Erro ao procurar o KCV");
            std::memcpy(data.data() + 1, kcv.data(), kcv.size());
            len += kcv.size();
        }
        // A zero protection type becomes a space, so the subfield text carries no NUL byte.
        if (data[0] == 0) data[0] = ' ';
        n = append(v, n, 32, std::string_view(data.data(), len));
        // Wipes the local copy of the key data once it has been appended.
        qx::secure_zero(data.data(), data.size());
    }
    if (!c.crypto_info.empty()) {
        std::string_view script = c.script2.view();
        // The key usage comes from characters 2-3 of script2, or "00" when the script is shorter
        // than four characters.
        char usage[2] = {'0', '0'};
        if (script.size() >= 4) {
            usage[0] = script[2];
            usage[1] = script[3];
        }
        // Usage "10" is looked up as "03", the same usage the PIN key search uses. For example,
        // script "AB10..." searches usage "03".
        if (usage[0] == '1' && usage[1] == '0') usage[0] = '0', usage[1] = '3';
        // A zero data-protection type is sent and searched as a space.
        char key_class = c.data_protection != 0 ? c.data_protection : ' ';
        std::string_view kcv = kcv_or_zeros(b, key_class, '2', std::string_view(usage, 2));
        char data[7];
        data[0] = key_class;
        // Exactly six bytes are copied: kcv_or_zeros returns either the six zeros or a
        // six-character check value.
        std::memcpy(data + 1, kcv.data(), 6);
        n = append(v, n, 33, std::string_view(data, 7));
    }
    return put_field(b, bit, std::string_view(v.data(), n));
}

int management_code(Build& b, int bit)
{
    // Without a company the state is -1, which falls to the default case.
    int state = b.company != nullptr ? b.company->load_state : -1;
    switch (state) {
    case loadstate::kNotOpened: return put_field(b, bit, "001");
    case loadstate::kAnnounced: case loadstate::kSetupPages: return put_field(b, bit, "701");
    case loadstate::kInsurancePages: return put_field(b, bit, "770");
    default:
        TQ_TRACE(kModuleContext, "MontaCodigoGerenc",
                 "Codigo de Gerenciamento invalido. Verificar mensagens da carga de tabelas...");
        // An unrecognised state sends empty data, so put_field clears bit 70 and the build
        // continues with kOk.
        return put_field(b, bit, {});
    }
}

// Tags 7, 49 and 50 are always written. Tags 9, 10 and 19 depend on the company, its setup record
// and its load state.
int terminal_software(Build& b, int bit)
{
    const TransactionContext& c = b.m.ctx;
    std::array<char, 1000> v{};
    std::size_t n = 0;
    auto add = [&](unsigned tag, std::string_view data) {
        n += write_subfield(tag, data, std::span<char>(v.data() + n, v.size() - n));
    };
    add(7, kTerminalSoftwareId);
    add(49, "208");
    add(50, c.client.version.view());

    // The setup is empty when there is no company or the company has no tables.
    std::string_view setup = b.company != nullptr && b.company->tables ? std::string_view(b.company->tables->setup)
                                                                       : std::string_view{};
    if (b.company != nullptr && !setup.empty()) {
        int state = b.company->load_state;
        // While a load is in progress, no version or key subfields are added.
        if (!loadstate::loading(state)) {
            // A forced load sends zero versions in place of the recorded ones.
            if (b.company->forced_load != 0) {
                add(9, "0000000000");
                add(10, "000");
            } else {
                // The setup version as the load recorded it ("versaosetup"):
                // the host compares it with the version it sent.
                if (switch_on(setup, 181) && setup.size() >= kSetupVersionEnd) add(9, setup.substr(kSetupVersionEnd - 10, 10));
                if (switch_on(setup, 182)) {
                    std::string_view ins = b.company->tables->insurance_version;
                    // At most three characters of the insurance version are sent; an empty version
                    // is sent as "000".
                    add(10, ins.empty() ? std::string_view("000") : ins.substr(0, ins.size() < 3 ? ins.size() : 3));
                }
            }
            // Tag 19 is a 64-character block: dukpt[2] at 0-19, dukpt[4] at 20-39, dukpt[0] at
            // 40-59 and dukpt[1] at 60-63. Shorter values leave space padding, and longer ones are
            // cut to their width.
            if (switch_on(setup, 185)) {
                std::array<char, 64> pin{};
                pin.fill(' ');
                auto place = [&](std::size_t at, std::string_view s, std::size_t width) {
                    std::memcpy(pin.data() + at, s.data(), s.size() < width ? s.size() : width);
                };
                place(0, c.dukpt[2].view(), 20);
                place(20, c.dukpt[4].view(), 20);
                place(40, c.dukpt[0].view(), 20);
                place(60, c.dukpt[1].view(), 4);
                add(19, std::string_view(pin.data(), pin.size()));
                qx::secure_zero(pin.data(), pin.size());
            }
        }
    } else {
        // With no setup, any forced-load flag is reset and zero versions are sent.
        if (b.company != nullptr) b.company->forced_load = 0;
        add(9, "0000000000");
        add(10, "000");
    }
    int r = put_field(b, bit, std::string_view(v.data(), n));
    // Only the n bytes written are wiped; the rest of the buffer was zero-initialised.
    qx::secure_zero(v.data(), n);
    return r;
}

}  // namespace bits

}  // namespace hostmsg
}  // namespace taq
