// The "Estabelecimento" screen: TFormPadraoCfgEstab, the base form of the
// establishment screens (company selector, page control, event log, the
// host's notifications), and TFormEstabelecimento_047052, the screen that
// sets a company's Valmoro establishment code.
//
// The form calls nothing of the operator's but through MessageBoxes, and
// nothing of the host's but through HostLink; the files through EstabStore.
#pragma once

#include "estab_store.h"
#include "evtlog.h"
#include "host_link.h"
#include "message_boxes.h"
#include "msg_table.h"
#include "translator.h"

#include <QWidget>

#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

// What a form needs from the package that made it.
struct FormContext {
    EstabStore store;
    MessageTable& messages;
    MessageBoxes& boxes;
    const HostLink& host;
    EventSink& events;
    std::string app_title = "Configurador Taqel";
    std::string exe_name;
};

class TFormPadraoCfgEstab : public QWidget {
public:
    TFormPadraoCfgEstab(FormContext ctx, QWidget* parent);
    ~TFormPadraoCfgEstab() override;

    int mode_digit() const { return mode_digit_; }
    const std::string& current_company() const { return current_; }
    bool modified() const { return modified_; }

    // Enables or disables every control of the pages but the selector
    // (always false with host mode digit 2); "&Retornar" stays enabled.
    void enable_screen(bool on);
    void set_modified(bool on);

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

    // The selected company changed (the establishment screen loads its data).
    virtual void company_selected() {}
    virtual void after_show();
    void apply_states();
    // Translates the form's texts when the installation has a translation
    // (called by the screen once its controls exist).
    void translate_texts();
    std::vector<std::string> selector_entries() const;

    FormContext ctx_;
    QTabWidget* pages_ = nullptr;
    QWidget* page_ = nullptr;
    QLabel* label_empresa_ = nullptr;
    QComboBox* ComboBoxEmpresa = nullptr;
    QPushButton* BitBtnSalvar = nullptr;
    QPushButton* BitBtnCancelar = nullptr;
    QPushButton* BitBtnRetornar = nullptr;
    QPushButton* BitBtnExcluir = nullptr;
    std::unique_ptr<TEvtLog> evtlog_;
    std::unique_ptr<TInternacional> translator_;
    std::string current_ = kMonoCompany;
    std::string companies_exist_ = "NAO";
    int mode_digit_ = 0;
    int emp_todas_ = -1;
    bool modified_ = false;
    bool screen_enabled_ = false;
    bool shown_ = false;
    bool in_selection_ = false;

private:
    void fill_companies(const std::vector<std::string>& list);
    void selection_changed(const QString& text, int depth = 0);
    void selector_exit();
    // Empties the selector through the selection handler.
    void clear_selector();
    void retornar();
};

class TFormEstabelecimento_047052 : public TFormPadraoCfgEstab {
public:
    static constexpr char kClassName[] = "TFormEstabelecimento_047052";
    TFormEstabelecimento_047052(FormContext ctx, QWidget* parent);

protected:
    void company_selected() override;
    void after_show() override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void load_code();
    void salvar();
    void cancelar();
    void excluir();

    QLabel* label_codigo_ = nullptr;
    QLineEdit* EditCodigoEstab = nullptr;
};

// Translates a form's texts (caption, labels, buttons, check boxes, group
// boxes, tab pages, line edits' placeholders) with the translator, each
// looked up in the section named after the form.
void TextoMLForm(QWidget* form, TInternacional& translator);
