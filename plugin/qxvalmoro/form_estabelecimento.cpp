/*
 * Builds a configuration screen where the user picks a company in an editable selector and edits
 * one establishment code kept for it. TFormPadraoCfgEstab owns the selector, the four buttons, the
 * enabled state and the talk with the host; TFormEstabelecimento_047052 adds the code field and
 * the save, cancel and delete actions. On the first show the form loads messages, asks the host
 * for a preselected company, fills the list and posts after_show. Every change of the selector's
 * text runs through selection_changed, which on a known company enables the screen and calls
 * company_selected to load that company's code. apply_states turns the modified flag, mode digit,
 * privilege and screen flag into widget states, and TextoMLForm translates the visible texts.
 */
#include "form_estabelecimento.h"

#include "support.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

namespace {

// The explicit length lets views that are not null-terminated convert correctly.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toUtf8().toStdString(); }

// Sent to the host as help text while the code field has focus.
constexpr char kHelpEstab[] = "Digite o código de estabelecimento para a empresa.";
constexpr char kHelpSelector[] = "Selecione a empresa para configurar.";

// The key a key press types, as SomenteLetrasNumeros sees it: 0 for keys
// that type nothing, '?' for characters beyond ASCII (refused like any
// other symbol).
char typed_key(const QKeyEvent* k)
{
    const QString t = k->text();
    if (t.isEmpty()) return 0;
    const char16_t c = t.at(0).unicode();
    // A null character in the event text counts as typing nothing.
    if (c == 0) return 0;
    return c < 0x80 ? static_cast<char>(c) : '?';
}

bool is_paste(const QKeyEvent* k)
{
    // Besides the platform's paste sequence, Control with either listed key code is caught, so the
    // selector can refuse pasted text.
    return k->matches(QKeySequence::Paste) ||
           ((k->modifiers() & Qt::ControlModifier) && (k->key() == Qt::Key_V || k->key() == 118));
}

}  // namespace

// ---- TFormPadraoCfgEstab -------------------------------------------------

TFormPadraoCfgEstab::TFormPadraoCfgEstab(FormContext ctx, QWidget* parent) : QWidget(parent), ctx_(std::move(ctx))
{
    // The object name is also the section TextoMLForm looks up; the derived form replaces it.
    setObjectName("TFormPadraoCfgEstab");
    setWindowTitle(qs(kTitleConfig));
    auto* outer = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    pages_->setObjectName("PageControl");
    page_ = new QWidget(pages_);
    page_->setObjectName("TabSheetEstabelecimento");
    pages_->addTab(page_, "Estabelecimento");
    // Only one page exists, so the tab widget serves as a container with no visible tabs.
    pages_->tabBar()->hide();
    outer->addWidget(pages_);

    auto* company_row = new QHBoxLayout();
    label_empresa_ = new QLabel("Empresa", this);
    label_empresa_->setObjectName("LabelEmpresa");
    ComboBoxEmpresa = new QComboBox(this);
    ComboBoxEmpresa->setObjectName("ComboBoxEmpresa");
    ComboBoxEmpresa->setEditable(true);
    // NoInsert keeps typed text from ever becoming a list item.
    ComboBoxEmpresa->setInsertPolicy(QComboBox::NoInsert);
    ComboBoxEmpresa->setCompleter(nullptr);   // the selector filters its list itself
    ComboBoxEmpresa->setMaxVisibleItems(12);
    // Eight alphanumeric characters, matching the eight-character company codes that
    // selection_changed and selector_exit check.
    ComboBoxEmpresa->lineEdit()->setMaxLength(8);
    ComboBoxEmpresa->lineEdit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9A-Za-z]{0,8}"), ComboBoxEmpresa));
    // With no context menu, pasting is only possible by keys, and eventFilter refuses those.
    ComboBoxEmpresa->lineEdit()->setContextMenuPolicy(Qt::NoContextMenu);
    ComboBoxEmpresa->setMinimumWidth(140);
    label_empresa_->setBuddy(ComboBoxEmpresa);
    company_row->addWidget(label_empresa_);
    company_row->addWidget(ComboBoxEmpresa);
    company_row->addStretch();
    // Index 0 places the company row above the page.
    outer->insertLayout(0, company_row);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    BitBtnSalvar = new QPushButton("&Salvar", this);
    BitBtnSalvar->setObjectName("BitBtnSalvar");
    BitBtnCancelar = new QPushButton("&Cancelar", this);
    BitBtnCancelar->setObjectName("BitBtnCancelar");
    BitBtnRetornar = new QPushButton("&Retornar", this);
    BitBtnRetornar->setObjectName("BitBtnRetornar");
    BitBtnExcluir = new QPushButton("&Excluir", this);
    BitBtnExcluir->setObjectName("BitBtnExcluir");
    for (QPushButton* b : {BitBtnSalvar, BitBtnCancelar, BitBtnRetornar, BitBtnExcluir}) {
        // Without auto-default, Enter in a field does not click a button.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    outer->addLayout(buttons);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        // Escape goes through Retornar only when it is enabled, so the unsaved-changes question
        // still applies.
        if (BitBtnRetornar->isEnabled()) BitBtnRetornar->click();
    });
    connect(BitBtnRetornar, &QPushButton::clicked, this, [this] { retornar(); });

    // Both are filtered because keys reach the line edit while focus events arrive on the combo.
    ComboBoxEmpresa->installEventFilter(this);
    ComboBoxEmpresa->lineEdit()->installEventFilter(this);
    // textEdited fires only on user edits, not on setEditText, so the selector's own text changes
    // do not re-enter here.
    connect(ComboBoxEmpresa->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& t) { selection_changed(t); });
    connect(ComboBoxEmpresa, &QComboBox::activated, this,
            [this](int index) { selection_changed(ComboBoxEmpresa->itemText(index)); });

    // Creation: the translator when the installation has one, the event
    // log, and the host mode digit.
    const std::string tf = translation_file(ctx_.store.root());
    // The translator is made only when the installation's translation file has this name, compared
    // case-insensitively.
    if (!tf.empty() && ::lower(std::filesystem::path(tf).filename().string()) == "esp_cftaqel.ini") {
        translator_ = std::make_unique<TInternacional>(tf, ctx_.app_title);
    }
    evtlog_ = std::make_unique<TEvtLog>(ctx_.app_title, ctx_.exe_name, ctx_.messages, ctx_.events);
    current_ = kMonoCompany;
    const std::string digit = ctx_.host.notify(notif::kModeDigit, "0", 1);
    // Only a leading decimal digit counts: a reply "2" gives mode 2, while an empty or non-digit
    // reply gives 0.
    mode_digit_ = (!digit.empty() && digit[0] >= '0' && digit[0] <= '9') ? digit[0] - '0' : 0;
    // -1 means not yet known; selection_changed decides it once from the selector's first item.
    emp_todas_ = -1;
    setTabOrder(ComboBoxEmpresa, BitBtnSalvar);
}

TFormPadraoCfgEstab::~TFormPadraoCfgEstab() = default;

void TFormPadraoCfgEstab::translate_texts()
{
    if (translator_ && translator_->exists()) TextoMLForm(this, *translator_);
}

std::vector<std::string> TFormPadraoCfgEstab::selector_entries() const
{
    std::vector<std::string> out;
    for (int i = 0; i < ComboBoxEmpresa->count(); ++i) out.push_back(ss(ComboBoxEmpresa->itemText(i)));
    return out;
}

void TFormPadraoCfgEstab::fill_companies(const std::vector<std::string>& list)
{
    const QSignalBlocker block(ComboBoxEmpresa);
    ComboBoxEmpresa->clear();
    // The all-companies entry is listed first only once emp_todas_ is 1; at -1 or 0 it is left
    // out.
    if (emp_todas_ == 1) ComboBoxEmpresa->addItem(qs(ctx_.messages.LeMensagens(msg::kEmpTODAS)));
    for (const std::string& c : list) ComboBoxEmpresa->addItem(qs(c));
}

void TFormPadraoCfgEstab::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Later shows, for instance after the window is restored, do not reload the list.
    if (shown_) return;
    shown_ = true;
    // Messages must be loaded before any LeMensagens call below.
    ctx_.messages.CarregaMsg(ctx_.store.root());
    ComboBoxEmpresa->setToolTip(qs(ctx_.messages.LeMensagens(msg::kHintCodigoEmpresa)));
    ComboBoxEmpresa->setEnabled(true);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    const std::string pre = trim(ctx_.host.notify(notif::kPreselect, current_, 8));
    // The preselection is kept only when it has exactly eight characters after trimming: "
    // abc12345 " becomes "ABC12345", while "ABC" falls back to the mono company.
    current_ = pre.size() == 8 ? upper(pre) : kMonoCompany;
    pages_->setCurrentIndex(0);

    std::vector<std::string> list;
    if (ctx_.store.multi_company()) {
        list = ctx_.store.companies();
        companies_exist_ = list.empty() ? "NAO" : "SIM";
        // An unknown preselection falls back to the first company, or to an empty code when none
        // exist.
        if (std::find(list.begin(), list.end(), current_) == list.end())
            current_ = list.empty() ? std::string() : list.front();
    } else {
        list = {kMonoCompany};
        current_ = kMonoCompany;
        companies_exist_ = "SIM";
    }
    fill_companies(list);
    if (ComboBoxEmpresa->count() > 0) ComboBoxEmpresa->setEditText(qs(current_));
    ctx_.host.notify(notif::kFilled, "");
    ComboBoxEmpresa->setFocus();
    QApplication::restoreOverrideCursor();
    // A zero-delay timer runs after_show once the show event has finished.
    QTimer::singleShot(0, this, [this] { after_show(); });
}

void TFormPadraoCfgEstab::after_show()
{
    if (mode_digit_ == 2) enable_screen(false);
    // Selecting the current company loads its code; with no company the screen stays off.
    if (!current_.empty()) selection_changed(qs(current_));
    else enable_screen(false);
    // Loading is not an edit, so the modified flag is reset afterwards.
    set_modified(false);
    ComboBoxEmpresa->setFocus();
}

void TFormPadraoCfgEstab::apply_states()
{
    ScreenFlags f;
    f.modified = modified_;
    f.mode_digit = mode_digit_;
    // The privilege result for the host's current level feeds the button states.
    f.access = VerPrivilegio(4, ctx_.host.level());
    f.screen_enabled = screen_enabled_;
    const ControlStates s = control_states(f);
    // Before the screen is on, a mono-company selector is fixed too.
    ComboBoxEmpresa->setEnabled(s.selector);
    label_empresa_->setEnabled(s.selector);
    BitBtnSalvar->setEnabled(s.salvar);
    BitBtnCancelar->setEnabled(s.cancelar);
    BitBtnExcluir->setEnabled(s.excluir);
    BitBtnRetornar->setEnabled(s.retornar);
    const auto children = page_->findChildren<QWidget*>();
    for (QWidget* w : children) {
        // Fields follow the code state; other page widgets such as labels follow the screen flag,
        // and are always off in mode 2.
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QCheckBox*>(w)) w->setEnabled(s.code);
        else if (!qobject_cast<QTabBar*>(w)) w->setEnabled(screen_enabled_ && mode_digit_ != 2);
    }
}

void TFormPadraoCfgEstab::enable_screen(bool on)
{
    // In mode 2 the screen is never enabled, whatever the caller asks.
    screen_enabled_ = on && mode_digit_ != 2;
    apply_states();
}

void TFormPadraoCfgEstab::set_modified(bool on)
{
    modified_ = on;
    apply_states();
}

void TFormPadraoCfgEstab::selection_changed(const QString& typed, int depth)
{
    // Only a top-level call is refused while a selection is running; the fallback retry below
    // passes a depth and gets through.
    if (in_selection_ && depth == 0) return;
    in_selection_ = true;
    // Input is cut to eight characters and uppercased, so "ab12" and "AB12" select alike.
    const std::string text = upper(ss(typed).substr(0, 8));
    const std::string todas = ctx_.messages.LeMensagens(msg::kEmpTODAS);
    const bool is_todas = ::lower(text) == ::lower(todas);
    if (emp_todas_ == -1)
        emp_todas_ = ComboBoxEmpresa->count() > 0 && ::lower(ss(ComboBoxEmpresa->itemText(0))) == ::lower(todas) ? 1 : 0;
    const std::vector<std::string> all = ctx_.store.companies();
    const auto in_list = [&](const std::string& c) { return std::find(all.begin(), all.end(), c) != all.end(); };

    // Text shorter than eight characters that is no listed code is a partial entry: the list is
    // narrowed to codes with that prefix, compared case-insensitively, and the screen is turned
    // off.
    if (text.size() < 8 && !in_list(text) && !is_todas) {
        std::vector<std::string> shown;
        for (const std::string& c : all)
            if (::lower(c).rfind(::lower(text), 0) == 0) shown.push_back(c);
        const int before = ComboBoxEmpresa->count();
        // An empty text shows every company rather than an empty filter.
        fill_companies(text.empty() ? all : shown);
        // The popup is closed when the item count changes, since its size no longer matches the
        // list.
        if (ComboBoxEmpresa->count() != before) ComboBoxEmpresa->hidePopup();
        ComboBoxEmpresa->setEditText(typed.left(8));
        ComboBoxEmpresa->lineEdit()->setCursorPosition(static_cast<int>(typed.size()));
        enable_screen(false);
        in_selection_ = false;
        return;
    }
    // A company that does not exist is refused unless the text is the all-companies entry and that
    // entry is listed.
    if (!ctx_.store.company_exists(text) && !(is_todas && emp_todas_ == 1)) {
        ctx_.boxes.show(kTitleConfig, ctx_.messages.LeMensagens(msg::kCodEmpNaoCadastrado), BoxIcon::warning);
        std::string next;
        companies_exist_ = all.empty() ? "NAO" : "SIM";
        if (companies_exist_ == "SIM") {
            next = upper(trim(ctx_.host.notify(notif::kPreselect, kMonoCompany, 8)));
            // Reached only when companies exist, so the list has a first element.
            if (!ctx_.store.company_exists(next)) next = all.front();
        }
        ComboBoxEmpresa->setEditText(qs(next));
        // The fallback is checked again at most twice, so a fallback that also fails cannot loop.
        if (depth < 2) selection_changed(qs(next), depth + 1);
        in_selection_ = false;
        return;
    }
    ComboBoxEmpresa->hidePopup();
    fill_companies(all);
    const int index = ComboBoxEmpresa->findText(qs(text), Qt::MatchFixedString);
    {
        // Signals are blocked so selecting the item does not start another selection.
        const QSignalBlocker block(ComboBoxEmpresa);
        if (index >= 0) ComboBoxEmpresa->setCurrentIndex(index);
        ComboBoxEmpresa->setEditText(qs(text));
    }
    ComboBoxEmpresa->lineEdit()->end(false);
    current_ = text;
    enable_screen(true);
    // The host is told about the company before the derived form loads its data.
    ctx_.host.notify(notif::kCompanySelected, text);
    company_selected();
    in_selection_ = false;
}

void TFormPadraoCfgEstab::selector_exit()
{
    const std::string text = upper(ss(ComboBoxEmpresa->currentText()));
    const std::string todas = ctx_.messages.LeMensagens(msg::kEmpTODAS);
    // The all-companies entry needs no further check when focus leaves.
    if (::lower(text) == ::lower(todas)) return;
    if (text.size() != 8) {
        const std::vector<std::string> entries = selector_entries();
        const bool entry = std::find(entries.begin(), entries.end(), text) != entries.end();
        // A code of any length other than eight passes only if it is a listed entry; otherwise,
        // when companies exist, the user is warned and the selector is cleared.
        if (!entry && companies_exist_ == "SIM") {
            ctx_.boxes.show(kTitleConfig, ctx_.messages.LeMensagens(msg::kCodEmpNumDigitoErrado), BoxIcon::warning);
            clear_selector();
        }
    } else if (!ctx_.store.company_exists(text)) {
        // An eight-character code with no company is cleared without a warning.
        current_.clear();
        clear_selector();
    }
}

void TFormPadraoCfgEstab::clear_selector()
{
    // Like every change of the selector's text, an empty text goes through
    // the selection: the list is reloaded and the screen is disabled, so
    // that nothing can be saved to a company the selector no longer shows.
    ComboBoxEmpresa->setEditText("");
    selection_changed(QString());
}

bool TFormPadraoCfgEstab::eventFilter(QObject* watched, QEvent* e)
{
    // The selector's line edit passes its focus to the selector: focus
    // events arrive on the selector, keys on both.
    const bool selector = watched == ComboBoxEmpresa || watched == ComboBoxEmpresa->lineEdit();
    if (!selector) return QWidget::eventFilter(watched, e);
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_F4) {
            clear_selector();
            // F4 clears the filter so the popup shows the full list.
            ComboBoxEmpresa->showPopup();
            return true;
        }
        if (is_paste(k)) {
            // Pasting empties the selector instead of inserting text.
            clear_selector();
            return true;
        }
        char key = typed_key(k);
        if (key != 0) {
            // Typing is refused when there is one company or in mode 8, keeping the selector
            // fixed.
            if (!ctx_.store.multi_company() || mode_digit_ == 8) return true;
            SomenteLetrasNumeros(key);
            // When SomenteLetrasNumeros leaves the key at 0, the press is consumed.
            if (key == 0) return true;
        }
    } else if (e->type() == QEvent::FocusIn && watched == ComboBoxEmpresa) {
        ctx_.host.notify(notif::kHelp, ctx_.messages.LeMensagens(msg::kSelecEmpConfigurar));
        ctx_.host.notify(notif::kHelp, kHelpSelector);
    } else if (e->type() == QEvent::FocusOut && watched == ComboBoxEmpresa) {
        ctx_.host.notify(notif::kHelp, "");
        const auto reason = static_cast<QFocusEvent*>(e)->reason();
        // Only Tab, Backtab and mouse moves check the entry, so focus lost to another window or a
        // popup does not trigger selector_exit.
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason)
            selector_exit();
    }
    // Events that are not consumed still reach the watched widget.
    return QWidget::eventFilter(watched, e);
}

void TFormPadraoCfgEstab::retornar()
{
    if (modified_ &&
        !ctx_.boxes.ask(kTitleConfig, ctx_.messages.LeMensagens(msg::kDesejaSairSemSalvar), BoxIcon::question, false))
        return;
    close();
    // The event log is released only after closing, just before the host is told the form
    // returned.
    evtlog_.reset();
    ctx_.host.notify(notif::kReturn, "");
}

// ---- TFormEstabelecimento_047052 -----------------------------------------

TFormEstabelecimento_047052::TFormEstabelecimento_047052(FormContext ctx, QWidget* parent)
    : TFormPadraoCfgEstab(std::move(ctx), parent)
{
    // kClassName becomes the translation section used by translate_texts below.
    setObjectName(kClassName);
    auto* grid = new QVBoxLayout(page_);
    label_codigo_ = new QLabel("Código de Estabelecimento:", page_);
    label_codigo_->setObjectName("LabelCodigoEstab");
    EditCodigoEstab = new QLineEdit(page_);
    EditCodigoEstab->setObjectName("EditCodigoEstab");
    EditCodigoEstab->setMaxLength(static_cast<int>(kCodeLength));
    EditCodigoEstab->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9A-Za-z]{0,15}"), EditCodigoEstab));
    EditCodigoEstab->setContextMenuPolicy(Qt::NoContextMenu);
    EditCodigoEstab->setMaximumWidth(200);
    label_codigo_->setBuddy(EditCodigoEstab);
    grid->addWidget(label_codigo_);
    grid->addWidget(EditCodigoEstab);
    grid->addStretch();
    EditCodigoEstab->installEventFilter(this);
    // Only a change of the text marks the screen modified: keys that move
    // the caret or the focus (Tab, arrows, Home, End) do not.
    connect(EditCodigoEstab, &QLineEdit::textEdited, this, [this] {
        // set_modified runs only on the first edit, so apply_states is not repeated for every key.
        if (!modified_) set_modified(true);
    });
    setTabOrder(ComboBoxEmpresa, EditCodigoEstab);
    setTabOrder(EditCodigoEstab, BitBtnSalvar);
    setTabOrder(BitBtnSalvar, BitBtnCancelar);
    setTabOrder(BitBtnCancelar, BitBtnRetornar);
    setTabOrder(BitBtnRetornar, BitBtnExcluir);
    connect(BitBtnSalvar, &QPushButton::clicked, this, [this] { salvar(); });
    connect(BitBtnCancelar, &QPushButton::clicked, this, [this] { cancelar(); });
    connect(BitBtnExcluir, &QPushButton::clicked, this, [this] { excluir(); });
    resize(520, 260);
    // Translation runs last so that the page widgets made here are included.
    translate_texts();
}

void TFormEstabelecimento_047052::after_show()
{
    TFormPadraoCfgEstab::after_show();
    // Deleting stays off in mode 2 even after the base class has set the states.
    if (mode_digit_ == 2) BitBtnExcluir->setEnabled(false);
}

void TFormEstabelecimento_047052::company_selected()
{
    // A company that no longer exists keeps the field as it was.
    if (ctx_.store.company_exists(current_)) load_code();
}

void TFormEstabelecimento_047052::load_code()
{
    EditCodigoEstab->setText(qs(ctx_.store.shown_code(current_)));
    set_modified(false);
}

bool TFormEstabelecimento_047052::eventFilter(QObject* watched, QEvent* e)
{
    // Events for other widgets, including the selector, go to the base filter.
    if (watched != EditCodigoEstab) return TFormPadraoCfgEstab::eventFilter(watched, e);
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        char key = typed_key(k);
        if (key != 0) {
            SomenteLetrasNumeros(key);
            if (key == 0) return true;
        }
    } else if (e->type() == QEvent::FocusIn) {
        // The host shows the field's help while it has focus and clears it on leaving.
        ctx_.host.notify(notif::kHelp, kHelpEstab);
    } else if (e->type() == QEvent::FocusOut) {
        ctx_.host.notify(notif::kHelp, "");
    }
    return TFormPadraoCfgEstab::eventFilter(watched, e);
}

void TFormEstabelecimento_047052::salvar()
{
    // The code goes only to the company the selector shows.
    if (!screen_enabled_ || current_.empty() || upper(ss(ComboBoxEmpresa->currentText())) != current_) return;
    const std::string code = ss(EditCodigoEstab->text());
    // When the store allows duplicates this check is skipped; otherwise other companies are
    // checked against the selector's entries.
    if (!ctx_.store.duplicates_allowed() && ctx_.store.duplicate(code, current_, selector_entries())) {
        ctx_.boxes.show(kTitleConfig, "Esse código de estabelecimento já está sendo usado por outra empresa.",
                        BoxIcon::warning);
        EditCodigoEstab->setFocus();
        return;
    }
    // A code of only spaces is rejected.
    if (trim(code).empty()) {
        ctx_.boxes.show(kTitleConfig, "Código de Estabelecimento inválido.", BoxIcon::error);
        EditCodigoEstab->setFocus();
        return;
    }
    // A write that did not reach the file is said so, and the screen keeps the change.
    if (!ctx_.store.write(current_, code) || ctx_.store.code(current_) != trim(code)) {
        // The value is read back and compared with the trimmed code, so a write that reports
        // success but stores something else also fails.
        ctx_.boxes.show(kTitleConfig,
                        "Não foi possível gravar o código de estabelecimento em " + ctx_.store.root() +
                            "/config/Valmoro.ini. Verifique se o diretório existe e pode ser gravado.",
                        BoxIcon::error);
        return;
    }
    // The event log tells what was done, once it is.
    if (evtlog_) evtlog_->LogMsg(event_text("INCLUSAO", current_, code), 4, 1);
    // The field is left as typed, so only the flag is reset.
    set_modified(false);
}

void TFormEstabelecimento_047052::cancelar()
{
    // An unmodified screen reloads without asking.
    if (modified_ && !ctx_.boxes.ask(kTitleConfig, "Deseja cancelar as alterações ?", BoxIcon::question, false)) return;
    load_code();
}

void TFormEstabelecimento_047052::excluir()
{
    if (!VerPrivilegioEx(ctx_.boxes, ctx_.messages, 4, ctx_.host.level())) return;
    bool all = false;
    // With many companies and mode other than 8, choice 1 removes the current company, 2 removes
    // every selector entry, and any other answer stops.
    if (ctx_.store.multi_company() && mode_digit_ != 8) {
        const int b = ctx_.boxes.choose(kTitleConfig, "Qual configuração deseja excluir ?", {"Atual", "Todas", "Cancelar"}, 1);
        if (b != 1 && b != 2) return;
        all = b == 2;
    } else {
        // With one company, only the first button continues.
        if (ctx_.boxes.choose(kTitleConfig, "A configuração será excluída!", {"Continuar", "Cancelar"}, 1) != 1) return;
    }
    const std::string question = all ? std::string("Deseja realmente excluir a configuração de Todas empresas ?")
                                     : "Deseja realmente excluir a configuração da empresa [" + current_ + "] ?";
    if (!ctx_.boxes.ask(kTitleConfig, question, BoxIcon::question, false)) return;
    // All means the selector's entries as they are currently listed.
    const std::vector<std::string> targets = all ? selector_entries() : std::vector<std::string>{current_};
    // One write for every company; a write that fails is said, and nothing is logged.
    if (const QxStatus st = ctx_.store.remove_codes(targets); st != QX_OK) {
        ctx_.boxes.show(kTitleConfig, write_failure_text(ctx_.store.ini_path(), st), BoxIcon::error);
    } else if (evtlog_) {
        for (const std::string& c : targets)
            if (company_code_ok(c)) evtlog_->LogMsg(event_text("EXCLUSAO", c, ""), 4, 1);
    }
    // Reloading shows the stored code after the removal, or the unchanged one when it failed.
    load_code();
}

// ---- TextoMLForm ----------------------------------------------------------

void TextoMLForm(QWidget* form, TInternacional& translator)
{
    // The form's object name selects the translation section for every text.
    const std::string section = ss(form->objectName());
    const auto tr = [&](const QString& text) { return qs(translator.translate(section, ss(text))); };
    form->setWindowTitle(tr(form->windowTitle()));
    for (QLabel* w : form->findChildren<QLabel*>()) w->setText(tr(w->text()));
    for (QAbstractButton* w : form->findChildren<QAbstractButton*>()) w->setText(tr(w->text()));
    for (QGroupBox* w : form->findChildren<QGroupBox*>()) w->setTitle(tr(w->title()));
    for (QLineEdit* w : form->findChildren<QLineEdit*>()) w->setPlaceholderText(tr(w->placeholderText()));
    for (QTabWidget* w : form->findChildren<QTabWidget*>()) {
        for (int i = 0; i < w->count(); ++i) {
            const std::string key = ss(w->objectName()) + "_Pag" + std::to_string(i);
            const std::string v = translator.translate(section, key);
            // Tab texts are looked up by keys such as "PageControl_Pag0"; when the translator
            // returns the key unchanged, the current tab text is translated instead.
            w->setTabText(i, v == key ? tr(w->tabText(i)) : qs(v));
        }
    }
}
