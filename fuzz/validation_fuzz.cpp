// Arbitrary PDV transaction requests through ObtemParametro and
// ValidaTransacao against a company laid out once in a temporary base
// directory (tables, configuration file and an empty transaction log, so
// cancellations search it). The first input byte picks the subtype; the
// second chooses between the raw record as received and a data area behind a
// well-formed header whose area length may still lie.
#include "txlog/txlog.h"
#include "testutil/test_ports.h"
#include "bt_empresacnf/bt_empresacnf.h"
#include "intercom/host_channel.h"
#include "interpdv/pdv_channel.h"
#include "qx_clock.h"
#include "pdv/abre_pdv.h"
#include "tables/company_tables.h"
#include "pdv/dispatch.h"
#include "pdv/validation.h"
#include "temp_dir.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Every transaction subtype and one that selects no validator.
constexpr auto kSubtypes = taq::validated_subtypes_and(99);
// The company code used by the configuration file, the tables, the opening request and every built
// header; sizeof counts its NUL, so nine bytes are copied into info.codigo.
constexpr char kCompany[] = "EMPRESA1";

// One module with EMPRESA1 opened, built on the first input and reused for all later ones. Members
// are set up in declaration order, so work exists before the constructor body writes its relative
// config paths, and slot keeps the opened company's index for each input.
struct World {
    testsupport::TempWorkDir work{"validation-fuzz", "/tmp"};
    qx::ManualClock clock;
    taq::InProcessPdvChannel pdv;
    taq::InProcessHostChannel host;
    std::unique_ptr<taq::testing::TestModule> m;
    std::size_t slot = 0;

    World()
    {
        std::filesystem::create_directories("config");
        std::ofstream("config/valmoro.ini") << "[EMPRESA1]\r\nCodigoEstabelecimento=1234\r\n";
        std::ofstream("config/conflog.ini") << "";
        taq::BT_InfoEmpresa info;
        std::memcpy(info.codigo, kCompany, sizeof kCompany);
        info.registro = std::make_unique<taq::EmpresaCnfRecord>();
        info.registro->set_u16(taq::empresacnf::kVersion, 272);
        info.registro->set_u16(taq::empresacnf::kHostTimeout, 30);
        if (taq::BT_EmpresaCnfGravar("config", &info) != taq::kBtCnfOk) std::abort();

        taq::CompanyTablesWriter w;
        QxStatus st = QX_OK;
        // Each put runs only while every earlier one succeeded, so the first failure skips the
        // rest and the final write, and the constructor aborts.
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "dadossetup", "SETUP");
        if (st == QX_OK) st = w.put_count("numeroproduto", 2);
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "produto_001", "001CREDITO                       01 FF");
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "produto_002", "002DEBITO                        02 1D");
        if (st == QX_OK) st = w.put_count("numerorange", 3);
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "range_001", "00140000000004999999999");
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "range_002", "002500000    599999    ");
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "range_003", "X0X1         2         ");
        if (st == QX_OK) st = w.put_count("numeropartransacoes", 2);
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "par_transacao_001", "001P1FF");
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "par_transacao_002", "002P2zz");
        if (st == QX_OK) st = w.put("dadosdoestabelecimento", "transacao", "P1P2P1P2P1P2P1P2P1P2P1P2P1P2P1P2P1P2P1P2P1");
        if (st != QX_OK || w.write(taq::company_tables::tables_path("", kCompany)) != QX_OK) std::abort();

        // The clock is set before the module is built, so the module and its transaction log start
        // at this local time.
        clock.set_local(2026, 3, 1, 10, 0, 0);
        m = std::make_unique<taq::testing::TestModule>(taq::Environment{clock, pdv, host});
        // Both hooks are replaced with empty callables, so opening the company runs neither of
        // them.
        m->on.send_bin_list = [](taq::Module&, std::size_t) {};
        m->on.write_emv_files = [](taq::Module&, std::size_t) {};
        if (!taq::define_transaction_log(*m)) std::abort();
        taq::PdvRequest opening;
        std::memcpy(&opening.data[taq::pdvrec::kCompany], kCompany, 8);
        opening.length = taq::pdvrec::kArea;
        // Abort unless the opening gives a slot whose tables are loaded, so every input is
        // validated against the tables written above.
        auto s = m->carrying(taq::abre_pdv, opening);
        if (!s || !m->companies.at(*s).tables) std::abort();
        slot = *s;
    }
};

void fill_request(taq::PdvRequest& req, const std::uint8_t* data, std::size_t size)
{
    req.clear();
    if (size < 2) return;
    // The subtype is taken modulo the list size: with N entries, a first byte of N picks entry 0,
    // and N+1 picks entry 1.
    const std::uint8_t subtype = kSubtypes[data[0] % std::size(kSubtypes)];
    // An odd second byte sends the remaining bytes as the whole record; an even one places them
    // behind the built header.
    const bool raw = data[1] & 1;
    data += 2;
    size -= 2;
    if (raw) {
        const std::size_t n = std::min(size, taq::kRequestMax);
        std::memcpy(req.data.data(), data, n);
        req.length = static_cast<std::uint16_t>(n);
    } else {
        const std::size_t n = std::min(size, taq::kRequestMax - taq::pdvrec::kArea);
        req.data[1] = 0x03;
        req.data[taq::pdvrec::kType] = taq::pdvtype::kTransaction;
        std::memcpy(&req.data[taq::pdvrec::kTerminal], "TERM0001", 8);
        std::memcpy(&req.data[taq::pdvrec::kCompany], kCompany, 8);
        std::memcpy(&req.data[taq::pdvrec::kArea], data, n);
        // The area length the peer claims: mostly the truth, sometimes more.
        const std::size_t claimed = (n > 0 && data[0] == 0xFF) ? n + 64 : n;
        // The claimed length is stored low byte first.
        req.data[taq::pdvrec::kAreaLength] = static_cast<std::uint8_t>(claimed & 0xFF);
        req.data[taq::pdvrec::kAreaLength + 1] = static_cast<std::uint8_t>(claimed >> 8);
        req.length = static_cast<std::uint16_t>(taq::pdvrec::kArea + n);
    }
    // Written last in both branches, so the chosen subtype replaces whatever a raw record held at
    // that offset.
    req.data[taq::pdvrec::kSubtype] = subtype;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The world is never deleted, so its destructors do not run when the process ends.
    static World* world = new World;
    taq::Module& m = *world->m;
    fill_request(m.request, data, size);
    // Per-input state is cleared and the current company is set back to the opened slot, so no
    // input inherits another's transaction.
    m.current.clear();
    m.cancelled.clear();
    m.current_company = world->slot;

    std::uint8_t reported = 0;
    std::string message;
    // ValidaTransacao runs only when ObtemParametro returns 1, and it receives the message
    // ObtemParametro filled.
    if (taq::ObtemParametro(m, reported, message) == 1) {
        std::string code;
        taq::ValidaTransacao(m.ctx, m.companies.at(world->slot), m.env.clock, message, code);
    }
    // The context and request are cleared so the next input starts empty.
    m.ctx.clear();
    m.request.clear();
    return 0;
}
