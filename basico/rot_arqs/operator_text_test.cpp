/*
 * Checks the text shaping that operator messages get before they reach the console and the system
 * log: one line, paths made relative to a base, card numbers masked, long texts cut with their
 * start and end kept, and each message given an alert identifier and priority. The cases are
 * tables run through the public calls, so a new case needs only a new row.
 */
#include "rot_arqs/operator_text.h"

#include <gtest/gtest.h>

namespace taq {
namespace {

TEST(OperatorText, OneLineRelativePathsAndNoCardNumber)
{
    // Each row is input, base directory and expected output. The path rows show the base rule:
    // with base "/srv/taq/", "/srv/taqel/x" stays because "taqel" is not a directory below the
    // base, and "/srv/taq" itself stays because nothing follows it. A base of "/" changes nothing.
    // In the card rows, "4111111111111111" has 16 digits and passes the Luhn check, so it keeps 6
    // + 4 digits. "000000000000042" starts with 0 and "130001" has only 6 digits, so both stay.
    struct {
        const char* in;
        const char* base;
        const char* out;
    } cases[] = {
        {"Erro [x]\n[disk I/O error]\r\n", "", "Erro [x] [disk I/O error]"},
        {"a\tb \x1b[2Jc\x7f", "", "a b [2Jc"},
        {"Mova '/srv/taq/log/LOG_1214.dat' e '/srv/taq/log/EXT_1214.052'", "/srv/taq",
         "Mova 'log/LOG_1214.dat' e 'log/EXT_1214.052'"},
        {"'/srv/taqel/x' fica, '/srv/taq' tambem", "/srv/taq/", "'/srv/taqel/x' fica, '/srv/taq' tambem"},
        {"'/Taqel/x'", "/", "'/Taqel/x'"},
        // A card number (Luhn) is masked; an establishment code or an NSU that
        // is not one stays.
        {"cartao 4111111111111111 estab 000000000000042 nsu 130001", "",
         "cartao 411111******1111 estab 000000000000042 nsu 130001"},
        {"5500005555555559=2812", "", "550000******5559=2812"},
    };
    // The input text is streamed on failure so a failing row can be told from the others.
    for (const auto& c : cases) EXPECT_EQ(shape_operator_text(c.in, c.base), c.out) << c.in;
}

TEST(OperatorText, ALongTextKeepsItsStartAndItsEnd)
{
    // 27 + 300 + 15 = 342 bytes, longer than the 256 allowed, so the cut must happen.
    const std::string text = "Arquivo de log danificado: " + std::string(300, 'x') + " Mova o arquivo";
    const std::string fit = fit_text(text, 256);
    // The cut fills the record exactly rather than leaving it short.
    EXPECT_EQ(fit.size(), 256u);
    // rfind at position 0 is a starts-with check: the message's opening words survive.
    EXPECT_EQ(fit.rfind("Arquivo de log danificado: ", 0), 0u);
    // The last 15 bytes are the instruction to the operator, which the kept last third must hold.
    EXPECT_EQ(fit.substr(fit.size() - 15), " Mova o arquivo");
    EXPECT_NE(fit.find(" ... "), std::string::npos);
    // A text under the limit comes back unchanged, with no " ... " added.
    EXPECT_EQ(fit_text("curto", 256), "curto");
}

TEST(OperatorText, EachMessageHasAKindAnAlertRuleCanMatch)
{
    // Rows are text, expected identifier and priority. The last rows show the fallback identifier.
    // "[EMPRESA1] sem tabelas" starts with '[', so no word is taken and it becomes
    // "VALMORO-MESSAGE". "Falha ao ler config/EMPRESA1.cnf" stops before "config", which runs into
    // '/'. "Erro na gravacao da Log [1]" stops at '['. "AVISO:" passes because ':' is allowed.
    struct {
        const char* text;
        const char* id;
        int priority;
    } cases[] = {
        {"ALERTA: ligacao com o Host perdida (link lost): empresa E1, NSU 130001, x", "VALMORO-HOST-LINK-LOST",
         priority::kAlert},
        {"Ligacao com o Host restabelecida apos 4 s", "VALMORO-HOST-LINK-BACK", priority::kInfo},
        {"ALERTA: espaco livre no disco da base abaixo do minimo: 10 MB", "VALMORO-DISK-LOW", priority::kAlert},
        {"Log recusa gravacao no arquivo 'log/LOG_1214.dat': No space left", "VALMORO-LOG-REFUSES-WRITES",
         priority::kAlert},
        {"ALERTA: Restam 1/90000 (0.0%) NSUs no arquivo 'log/LOG_0307.dat'", "VALMORO-NSU-RUNNING-OUT",
         priority::kAlert},
        {"Base de produtos nao disponivel (file is empty)", "VALMORO-PRODUCTS-UNAVAILABLE", priority::kError},
        {"Base de produtos disponivel novamente: ./config/prods/prods.db", "VALMORO-PRODUCTS-BACK", priority::kInfo},
        {"Fila de respostas ao PDV Taqel/queues/pdvrd.1g de volta apos 300 ms; nenhuma resposta descartada",
         "VALMORO-REPLY-QUEUE-BACK", priority::kInfo},
        {"Fila de respostas ao PDV Taqel/queues/pdvrd.1g indisponivel por 4 s", "VALMORO-REPLY-QUEUE-LOST",
         priority::kError},
        {"Versao 6.2.2.10 ativado corretamente...", "VALMORO-STARTED", priority::kInfo},
        {"Rede 52 Via MsgQueue", "VALMORO-HOST-DRIVER-UP", priority::kInfo},
        // Any other: by the start of its text.
        {"Erro na gravacao da Log [1]", "VALMORO-ERRO-NA-GRAVACAO-DA-LOG", priority::kError},
        {"ALERTA: Arquivo de marca de NSU 'log/x' danificado", "VALMORO-ALERTA-ARQUIVO-DE-MARCA-DE-NSU",
         priority::kAlert},
        {"AVISO: Empresa nao tem Bins", "VALMORO-AVISO-EMPRESA-NAO-TEM-BINS", priority::kWarning},
        {"[EMPRESA1] sem tabelas", "VALMORO-MESSAGE", priority::kWarning},
        {"Falha ao ler config/EMPRESA1.cnf", "VALMORO-FALHA-AO-LER", priority::kError},
        {"ERRO: Chave de audit config/audit.key invalida", "VALMORO-AUDIT-KEY", priority::kError},
    };
    // Identifier and priority are checked separately so a failure shows which of the two differs.
    for (const auto& c : cases) {
        const MessageKind k = classify_operator_message(c.text);
        EXPECT_EQ(k.id, c.id) << c.text;
        EXPECT_EQ(k.priority, c.priority) << c.text;
    }
}

}  // namespace
}  // namespace taq
