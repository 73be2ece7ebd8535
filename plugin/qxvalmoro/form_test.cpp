// The "Estabelecimento" screen on the offscreen platform: the operator's
// keys and clicks, the file they leave, the host's mode digit and the
// boxes (answered by a script). With QXV_SCREENSHOT=FILE the first case also
// writes a picture of the screen.
#include "form_estabelecimento.h"
#include "latin1.h"
#include "package.h"
#include "qt_boxes.h"
#include "records.h"
#include "scripted_boxes.h"

#include "qx_inifile.h"
#include "temp_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <array>
#include <filesystem>
#include <memory>

namespace {

// What the test's host answers and what it was told.
struct HostScript {
    // The character host_routine writes back as the first byte of the text of notification 501;
    // the form reads it as its mode digit. Cases set it before shown_form() and reset it to '0'
    // afterwards, so later notifications answer '0' again.
    char mode_digit = '0';
    // Every notification the form sent, in order, as code and text. install() does not clear it,
    // so entries pile up across cases and told() searches all of them.
    std::vector<std::pair<int, std::string>> seen;
};
// A global because host_routine is a plain function pointer stored in the callback record and has
// no way to carry state; install() points it at the fixture's script.
HostScript* g_host = nullptr;

// Has the shape HostLink calls, (0, code, buffer). The first argument is ignored, and the buffer
// always holds at least the text and its terminator.
void host_routine(std::int32_t, std::int32_t code, char* text)
{
    // The text is recorded before any rewrite, so told() sees what the form sent and not the digit
    // answered to 501.
    g_host->seen.emplace_back(code, text);
    if (code == 501) text[0] = g_host->mode_digit;
}

// An event sink that keeps only the texts, so cases can count the entries the form logged and
// search their contents; the other arguments are dropped.
struct NullSink : EventSink {
    std::vector<std::string> texts;
    void write(int, std::uint32_t, std::string_view text) override { texts.emplace_back(text); }
};

}  // namespace

// Each case calls install() for a fresh temporary installation. The host link, message table,
// boxes and event sink are members, so they are shared by every case and keep their state from one
// case to the next unless a case resets them.
class FormEstabelecimentoTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::TempDir> dir;
    HostScript host_script;
    // Reused by every install(), which calls CallBackInformacoes again and so replaces the copied
    // record with the new level and routine.
    HostLink host;
    MessageTable messages;
    ScriptedBoxes boxes;
    NullSink events;

    // Writes a new installation: TaqelCfg.ini with TipoConfTaqel=MULTIEMPRESA when multi is set
    // (an empty file otherwise), three company .cnf files, and a Valmoro.ini that gives empresa2
    // the code 777. The section is written in lower case, yet the form shows 777 for EMPRESA2. It
    // then installs a callback record carrying level and the test's routine.
    void install(bool multi, std::int16_t level = 1)
    {
        dir = std::make_unique<testsupport::TempDir>();
        dir->write("config/TaqelCfg.ini", multi ? "[config]\r\nTipoConfTaqel=MULTIEMPRESA\r\n" : "");
        // These three .cnf files make up the company list. "emp" matches two of them, and the full
        // list has three.
        for (const char* c : {"EMPRESA1", "EMPRESA2", "OUTRA001"}) dir->write(std::string("config/") + c + ".cnf", std::string("\x10\x01", 2));
        dir->write("config/Valmoro.ini", "[empresa2]\r\ncodigoestabelecimento=777\r\n");
        g_host = &host_script;
        // A zeroed record of exactly the size CallBackInformacoes copies. Only the user level and
        // the notify routine's address are set.
        std::array<unsigned char, rec::kCallback.size> tab{};
        rec::put16(tab.data(), rec::kCallback.level, static_cast<std::uint16_t>(level));
        rec::put_address(tab.data(), rec::kCallback.notify, reinterpret_cast<const void*>(&host_routine));
        host.CallBackInformacoes(tab.data());
        // Drops the answers, choices and shown boxes left over from the previous case.
        boxes = ScriptedBoxes{};
    }
    // Builds the form over the current temporary directory and shows it. After the wait the host
    // has been notified and the first company's code is loaded.
    std::unique_ptr<TFormEstabelecimento_047052> shown_form()
    {
        FormContext ctx{EstabStore(dir->path()), messages, boxes, host, events, "Configurador Taqel", "taqcfg"};
        auto form = std::make_unique<TFormEstabelecimento_047052>(ctx, nullptr);
        form->show();
        // Makes the form the active window, so the cases' setFocus() calls and key clicks reach
        // its widgets.
        QApplication::setActiveWindow(form.get());
        QTest::qWait(20);   // the after-show step
        return form;
    }
    // Controls are found by object name, so the form must keep these names for the cases to work.
    static QLineEdit* code_edit(QWidget* f) { return f->findChild<QLineEdit*>("EditCodigoEstab"); }
    static QComboBox* selector(QWidget* f) { return f->findChild<QComboBox*>("ComboBoxEmpresa"); }
    // Types text over the whole content of a field, as an operator would.
    static void retype(QLineEdit* field, const char* text)
    {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    static QPushButton* button(QWidget* f, const char* name) { return f->findChild<QPushButton*>(name); }
    // Reads CodigoEstabelecimento from the company's section of Valmoro.ini. "-" is the default it
    // returns, so "-" means no code is stored.
    std::string stored(const char* company) const
    {
        return qx::ini::get_string(dir->file("config/Valmoro.ini"), company, "CodigoEstabelecimento", "-", 64);
    }
    // An empty text matches any text sent with that code.
    bool told(int code, const std::string& text = {}) const
    {
        for (const auto& [c, t] : host_script.seen)
            if (c == code && (text.empty() || t == text)) return true;
        return false;
    }

private slots:
    // Multi-company screen: after it is shown the host has had 501, 301, 1 and 300 with the first
    // company. A company with no code shows fifteen zeros, and Salvar stays disabled until
    // something is edited. An edit swaps which of Salvar and Excluir is enabled and locks the
    // selector; saving clears the modified flag and logs one event.
    void typedCodeIsSavedAndTheHostIsNotified()
    {
        install(true);
        auto form = shown_form();
        if (qEnvironmentVariableIsSet("QXV_SCREENSHOT")) form->grab().save(qEnvironmentVariable("QXV_SCREENSHOT"));
        QVERIFY(told(501) && told(301) && told(1) && told(300, "EMPRESA1"));
        QCOMPARE(selector(form.get())->currentText(), QString("EMPRESA1"));
        QLineEdit* edit = code_edit(form.get());
        QCOMPARE(edit->text(), QString("000000000000000"));
        QVERIFY(!button(form.get(), "BitBtnSalvar")->isEnabled());
        QVERIFY(button(form.get(), "BitBtnExcluir")->isEnabled());

        retype(edit, "12-3a");   // '-' is refused
        QCOMPARE(edit->text(), QString("123a"));
        QVERIFY(form->modified());
        QVERIFY(button(form.get(), "BitBtnSalvar")->isEnabled());
        QVERIFY(!button(form.get(), "BitBtnExcluir")->isEnabled());
        QVERIFY(!selector(form.get())->isEnabled());
        QTest::mouseClick(button(form.get(), "BitBtnSalvar"), Qt::LeftButton);
        // The code is stored exactly as typed, without the zero padding the field shows.
        QCOMPARE(stored("EMPRESA1"), std::string("123a"));
        QVERIFY(!form->modified());
        QVERIFY(boxes.shown.empty());
        QCOMPARE(events.texts.size(), std::size_t(1));
        QVERIFY(events.texts[0].find("Valmoro/Estabelecimento/EMPRESA1\r\nEstab: 123a") != std::string::npos);
    }

    // Saving a code already used by another company is refused, whether typed short ("777") or
    // padded to fifteen digits. An empty field is refused as invalid. In neither case is anything
    // written.
    void aCodeOfAnotherCompanyIsRefused()
    {
        install(true);
        auto form = shown_form();
        QLineEdit* edit = code_edit(form.get());
        // EMPRESA2 has 777: the module reads 000000000000777 as the same code.
        for (const char* code : {"777", "000000000000777"}) {
            // Emptied on each pass, so each box check sees only that pass's box.
            boxes.shown.clear();
            retype(edit, code);
            QTest::mouseClick(button(form.get(), "BitBtnSalvar"), Qt::LeftButton);
            QVERIFY2(boxes.saw("Configurador Valmoro.|Esse código de estabelecimento já está sendo usado por outra empresa."),
                     code);
            QCOMPARE(stored("EMPRESA1"), std::string("-"));
            // The refusal leaves the edit pending, so the operator can correct the code and save
            // again.
            QVERIFY(form->modified());
        }

        edit->clear();
        QTest::mouseClick(button(form.get(), "BitBtnSalvar"), Qt::LeftButton);
        QVERIFY(boxes.saw("Código de Estabelecimento inválido."));
        QCOMPARE(stored("EMPRESA1"), std::string("-"));
    }

    // The digit is set before shown_form() because the host answers it to notification 501 while
    // the form shows. With digit 2 everything is disabled except the selector and Retornar.
    void modeDigitTwoLeavesOnlyTheSelectorAndReturn()
    {
        install(true);
        host_script.mode_digit = '2';
        auto form = shown_form();
        host_script.mode_digit = '0';
        QCOMPARE(form->mode_digit(), 2);
        QVERIFY(!code_edit(form.get())->isEnabled());
        for (const char* b : {"BitBtnSalvar", "BitBtnCancelar", "BitBtnExcluir"}) QVERIFY2(!button(form.get(), b)->isEnabled(), b);
        QVERIFY(button(form.get(), "BitBtnRetornar")->isEnabled());
        QVERIFY(selector(form.get())->isEnabled());
    }

    // Digit 8 locks the selector but leaves the code editable. A single-company installation
    // (empty TaqelCfg.ini) lists only "00000000" and ignores typing in the selector. Backspace
    // followed by "0" leaves the same text in the field, yet it counts as an edit: Salvar writes
    // fifteen zeros under section 00000000.
    void modeDigitEightAndAMonoCompanySwitchFixTheCompany()
    {
        install(true);
        host_script.mode_digit = '8';
        auto form = shown_form();
        host_script.mode_digit = '0';
        QVERIFY(!selector(form.get())->isEnabled());
        QVERIFY(code_edit(form.get())->isEnabled());

        // Replaces the temporary directory and the host record before building the single-company
        // form.
        install(false);
        auto mono = shown_form();
        QComboBox* sel = selector(mono.get());
        QCOMPARE(sel->count(), 1);
        QCOMPARE(sel->itemText(0), QString("00000000"));
        sel->lineEdit()->setFocus();
        QTest::keyClicks(sel->lineEdit(), "AB");
        QCOMPARE(sel->currentText(), QString("00000000"));
        QLineEdit* edit = code_edit(mono.get());
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_End);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, "0");
        QTest::mouseClick(button(mono.get(), "BitBtnSalvar"), Qt::LeftButton);
        QCOMPARE(stored("00000000"), std::string("000000000000000"));
    }

    // Typing filters the selector without regard to case: "emp" leaves two entries, and the code
    // field is disabled until a company is chosen. Completing "EMPRESA2" selects it, loads its
    // padded code and notifies the host with 300. An unknown eight-character code is refused with
    // a box and the screen goes back to EMPRESA1. Ctrl+V empties the selector's text.
    void typingFiltersTheCompaniesAndAnUnknownCompanyIsRefused()
    {
        install(true);
        auto form = shown_form();
        QComboBox* sel = selector(form.get());
        retype(sel->lineEdit(), "emp");
        QCOMPARE(sel->count(), 2);
        QVERIFY(!code_edit(form.get())->isEnabled());
        QTest::keyClicks(sel->lineEdit(), "resa2");
        QCOMPARE(form->current_company(), std::string("EMPRESA2"));
        QCOMPARE(code_edit(form.get())->text(), QString("000000000000777"));
        QVERIFY(told(300, "EMPRESA2"));

        retype(sel->lineEdit(), "NOPE0001");
        QVERIFY(boxes.saw("Configurador Valmoro.|Código de empresa não está cadastrado."));
        QCOMPARE(form->current_company(), std::string("EMPRESA1"));

        QTest::keyClick(sel->lineEdit(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(sel->currentText(), QString(""));
    }

    // Cancelar asks first: No keeps the edit pending, Yes reloads the stored 777. Excluir asks
    // which configuration and then asks again to confirm. Retornar with a pending edit asks too:
    // No keeps the form visible and sends nothing, Yes hides it and notifies the host with 0.
    void cancelReturnAndDelete()
    {
        install(true, 1);
        auto form = shown_form();
        QComboBox* sel = selector(form.get());
        retype(sel->lineEdit(), "EMPRESA2");
        QLineEdit* edit = code_edit(form.get());
        retype(edit, "9");
        // Answers are used in order, one for each question box the form asks.
        boxes.answers = {false};
        QTest::mouseClick(button(form.get(), "BitBtnCancelar"), Qt::LeftButton);
        QVERIFY(boxes.saw("Deseja cancelar as alterações ?"));
        QVERIFY(form->modified());
        boxes.answers = {true};
        QTest::mouseClick(button(form.get(), "BitBtnCancelar"), Qt::LeftButton);
        QCOMPARE(edit->text(), QString("000000000000777"));

        // Delete the current company's code: "Atual", then Yes.
        boxes.choices = {1};
        boxes.answers = {true};
        QTest::mouseClick(button(form.get(), "BitBtnExcluir"), Qt::LeftButton);
        QVERIFY(boxes.saw("Qual configuração deseja excluir ?"));
        QVERIFY(boxes.saw("Deseja realmente excluir a configuração da empresa [EMPRESA2] ?"));
        QCOMPARE(stored("EMPRESA2"), std::string("-"));
        // After the delete the field shows fifteen zeros, as for a company that never had a code.
        QCOMPARE(edit->text(), QString("000000000000000"));

        // Leaving with a change asks; No stays, Yes leaves and tells the host.
        retype(edit, "5");
        boxes.answers = {false};
        QTest::mouseClick(button(form.get(), "BitBtnRetornar"), Qt::LeftButton);
        QVERIFY(form->isVisible());
        QVERIFY(!told(0));
        boxes.answers = {true};
        QTest::mouseClick(button(form.get(), "BitBtnRetornar"), Qt::LeftButton);
        QVERIFY(!form->isVisible());
        QVERIFY(told(0));
    }

    void clearingTheSelectorLeavesNoCompanyToSaveTo()
    {
        // Ctrl+V and F4 empty the selector: the screen must not stay on the
        // company it showed, or a code typed next would be saved to it.
        for (const bool f4 : {false, true}) {
            install(true);
            auto form = shown_form();
            QComboBox* sel = selector(form.get());
            retype(sel->lineEdit(), "EMPRESA2");
            QCOMPARE(code_edit(form.get())->text(), QString("000000000000777"));
            sel->lineEdit()->setFocus();
            // F4 opens the selector's popup, which hidePopup() then closes, so both paths are
            // checked with the list closed.
            if (f4) QTest::keyClick(sel->lineEdit(), Qt::Key_F4);
            else QTest::keyClick(sel->lineEdit(), Qt::Key_V, Qt::ControlModifier);
            sel->hidePopup();
            QCOMPARE(sel->currentText(), QString(""));
            // Emptying the selector also removes the filter, so all three companies are listed
            // again.
            QCOMPARE(sel->count(), 3);   // the whole list again
            QLineEdit* edit = code_edit(form.get());
            QVERIFY2(!edit->isEnabled(), f4 ? "F4" : "Ctrl+V");
            // The field is disabled, so these keys change nothing and Salvar has no company to
            // write to. EMPRESA2 keeps the unpadded 777 from the file, and EMPRESA1 stays absent.
            QTest::keyClicks(edit, "4321");
            QTest::mouseClick(button(form.get(), "BitBtnSalvar"), Qt::LeftButton);
            QCOMPARE(stored("EMPRESA2"), std::string("777"));
            QCOMPARE(stored("EMPRESA1"), std::string("-"));
        }
    }

    // Navigation keys, Ctrl+C and the refused '-' must leave the modified flag clear and Excluir
    // enabled. Only a real change, here Backspace at the end of the field, marks the screen as
    // modified.
    void keysThatEditNothingLeaveTheScreenUnmodified()
    {
        install(true);
        auto form = shown_form();
        QLineEdit* edit = code_edit(form.get());
        const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
            {Qt::Key_Tab, Qt::NoModifier},   {Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_Left, Qt::NoModifier},
            {Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Up, Qt::NoModifier},        {Qt::Key_Down, Qt::NoModifier},
            {Qt::Key_Home, Qt::NoModifier},  {Qt::Key_End, Qt::NoModifier},       {Qt::Key_Left, Qt::ShiftModifier},
            {Qt::Key_C, Qt::ControlModifier}, {Qt::Key_Minus, Qt::NoModifier}};
        for (const auto& [key, modifiers] : keys) {
            edit->setFocus();
            QTest::keyClick(edit, key, modifiers);
            // The failure message names the key combination that set the flag.
            QVERIFY2(!form->modified(), QKeySequence(key | modifiers).toString().toUtf8().constData());
            QVERIFY(button(form.get(), "BitBtnExcluir")->isEnabled());
        }
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_End);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QVERIFY(form->modified());
        QVERIFY(button(form.get(), "BitBtnSalvar")->isEnabled());
    }

    // Choice 2, "Todas", removes every company's code after one confirmation and logs three
    // entries. Valmoro.ini is then replaced by a directory of the same name, so the next write
    // fails: the box names the path and says nothing was written, and nothing is logged.
    void deletingEveryCompanyRemovesEachCodeAndAFailedWriteIsSaid()
    {
        install(true);
        events.texts.clear();
        dir->write("config/Valmoro.ini", "[empresa1]\r\ncodigoestabelecimento=1\r\n[empresa2]\r\ncodigoestabelecimento=777\r\n");
        auto form = shown_form();
        boxes.choices = {2};   // "Todas"
        boxes.answers = {true};
        QTest::mouseClick(button(form.get(), "BitBtnExcluir"), Qt::LeftButton);
        QVERIFY(boxes.saw("Deseja realmente excluir a configuração de Todas empresas ?"));
        QCOMPARE(stored("EMPRESA1"), std::string("-"));
        QCOMPARE(stored("EMPRESA2"), std::string("-"));
        QCOMPARE(events.texts.size(), std::size_t(3));

        // Valmoro.ini cannot be written: said, and nothing logged as deleted.
        events.texts.clear();
        std::filesystem::remove(dir->file("config/Valmoro.ini"));
        std::filesystem::create_directory(dir->file("config/Valmoro.ini"));
        boxes.choices = {1};   // "Atual"
        boxes.answers = {true};
        QTest::mouseClick(button(form.get(), "BitBtnExcluir"), Qt::LeftButton);
        QVERIFY(boxes.saw("config/Valmoro.ini (o nome é de um diretório). Nenhuma alteração foi gravada."));
        QVERIFY(events.texts.empty());
    }

    // A partial company code is refused when focus leaves the selector. The host is sent
    // notification 100, a box says the code needs 8 digits, and the selector is emptied.
    void leavingTheSelectorWithAShortCodeIsRefused()
    {
        install(true);
        auto form = shown_form();
        QComboBox* sel = selector(form.get());
        retype(sel->lineEdit(), "EMP");
        QTest::keyClick(sel->lineEdit(), Qt::Key_Tab);
        QVERIFY(told(100, "Selecione a empresa para configurar.") && told(100, ""));
        QVERIFY(boxes.saw("Configurador Valmoro.|Código da Empresa não contém 8 dígitos."));
        QCOMPARE(sel->currentText(), QString(""));
    }

    // TabTraducao.ini names the translation file. Its [Geral] section gives the selector's label,
    // its [TabTraducao] section replaces message table entries, and the .esp file, with a section
    // named after the form class, maps button captions. The translator also writes the label's
    // entry into the .esp file in Latin-1.
    void theFormIsTranslatedWhenTheInstallationHasATranslation()
    {
        install(true);
        dir->write("config/TabTraducao.ini", "[CfTaqel]\r\nNomeArqTraducao=ESP_CfTaqel.ini\r\n");
        dir->write("config/ESP_CfTaqel.ini", "[Geral]\r\nEmpresa=Compañía\r\n[TabTraducao]\r\nMsgSim=Sí\r\n");
        dir->write("config/ESP_CfTaqel.esp", "[TFormEstabelecimento_047052]\r\n&Salvar=&Guardar\r\n");
        auto form = shown_form();
        QCOMPARE(button(form.get(), "BitBtnSalvar")->text(), QString("&Guardar"));
        QCOMPARE(form->findChild<QLabel*>("LabelEmpresa")->text(), QString("Compañía"));
        QCOMPARE(messages.LeMensagens(msg::kSim), std::string("Sí"));
        QVERIFY(dir->read("config/ESP_CfTaqel.esp").find(to_latin1("Empresa=\"Compañía\"")) != std::string::npos);
        // Resets the shared message table so later cases see the untranslated texts.
        messages = MessageTable();
    }

    // The choice dialog is 400 by 150 with 75-wide buttons. Botao1 sits rightmost and the rest
    // follow to its left, and the focused index 2 makes Botao2 the default. exec() returns the
    // clicked button's number, or 0 when the dialog is rejected; singleShot(0) runs the click once
    // exec()'s loop has started.
    void theChoiceDialogLaysItsButtonsOutFromTheRight()
    {
        std::unique_ptr<QDialog> d(CaixaDlgMensagemEx(nullptr, "Configurador Valmoro.", "Qual configuração deseja excluir ?",
                                                      {"Atual", "Todas", "Cancelar"}, 2));
        QCOMPARE(d->size(), QSize(400, 150));
        auto* b1 = d->findChild<QPushButton*>("Botao1");
        auto* b2 = d->findChild<QPushButton*>("Botao2");
        auto* b3 = d->findChild<QPushButton*>("Botao3");
        QVERIFY(b1 && b2 && b3);
        QCOMPARE(b1->width(), 75);
        QVERIFY(b1->x() > b2->x() && b2->x() > b3->x());
        QVERIFY(b2->isDefault());
        QCOMPARE(b1->text(), QString("Atual"));
        QTimer::singleShot(0, b2, [b2] { b2->click(); });
        QCOMPARE(d->exec(), 2);
        QTimer::singleShot(0, d.get(), [&d] { d->reject(); });
        QCOMPARE(d->exec(), 0);
    }

    // At user level 2 the code field is disabled, and Excluir shows the security refusal instead
    // of deleting.
    void aUserOfLevelTwoCannotEditNorDelete()
    {
        install(true, 2);
        auto form = shown_form();
        QVERIFY(!code_edit(form.get())->isEnabled());
        QTest::mouseClick(button(form.get(), "BitBtnExcluir"), Qt::LeftButton);
        QVERIFY(boxes.saw("SEGURANÇA|Usuário não autorizado para essa opção."));
    }
};

// The package's own steps, with the boxes answered by the host's routine.
std::vector<std::string> g_host_boxes;
// The host's box routine: it records each box as "title|text" and answers 0 to every one.
std::int32_t host_box(std::int32_t, std::int32_t, const char* title, const char* text, const char*, std::int32_t)
{
    g_host_boxes.push_back(std::string(title) + "|" + text);
    return 0;
}

class PackageTest : public QObject {
    Q_OBJECT
private slots:
    // The record is filled with 0xEE first, so bytes left unwritten by fill_info show whether its
    // zero-fill took place. Raw offsets check where the numbers and texts land. Since package() is
    // one instance per process, the case restores the Qt boxes at the end.
    void infoRecordAndClassRegistration()
    {
        std::vector<unsigned char> info(rec::info::kSize, 0xEE);
        Package::fill_info(info.data());
        QCOMPARE(rec::get_text(info.data(), rec::info::kVersion), std::string("1.0.0.3"));
        QCOMPARE(rec::get_text(info.data(), rec::info::kName), std::string("Valmoro"));
        QCOMPARE(rec::get16(info.data(), 319), std::uint16_t(47));
        QCOMPARE(rec::get16(info.data(), 321), std::uint16_t(52));
        QCOMPARE(rec::get16(info.data(), 325), std::uint16_t(100));
        QCOMPARE(rec::get16(info.data(), 392), std::uint16_t(1));
        QCOMPARE(rec::get_text(info.data(), {394, 33}), std::string("Estabelecimento"));
        QCOMPARE(rec::get16(info.data(), 427), std::uint16_t(1));
        QCOMPARE(rec::get_text(info.data(), {435, 33}), std::string("TFormEstabelecimento_047052"));
        QCOMPARE(rec::get_text(info.data(), {9944, 439}), std::string("Configurador Valmoro."));
        QCOMPARE(info[327], (unsigned char)0);
        QCOMPARE(info[rec::info::kSize - 1], (unsigned char)0);

        Package& p = package();
        p.set_host_boxes(&host_box);
        p.initialize();
        QVERIFY(g_host_boxes.empty());
        // The second initialize() finds the class already registered, so the error box reaches the
        // host routine instead of a Qt box.
        p.initialize();
        QCOMPARE(g_host_boxes, std::vector<std::string>{"Valmoro|ERRO E4"});
        QVERIFY(p.create("TFormOutro", nullptr) == nullptr);
        testsupport::TempDir dir;
        // Makes root() resolve to the temporary directory for the form created next.
        qputenv("TAQEL_DIR", QByteArray::fromStdString(dir.path()));
        QWidget* form = p.create("TFormEstabelecimento_047052", nullptr);
        QVERIFY(form != nullptr);
        delete form;
        p.finalize();
        // After finalize() the registry is empty, so create() returns null again.
        QVERIFY(p.create("TFormEstabelecimento_047052", nullptr) == nullptr);
        p.set_host_boxes(nullptr);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    FormEstabelecimentoTest form;
    PackageTest package;
    // The results are ORed, so the exit status is nonzero when either class has a failure.
    return QTest::qExec(&form, argc, argv) | QTest::qExec(&package, argc, argv);
}
#include "form_test.moc"
