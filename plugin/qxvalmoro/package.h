// The plug-in package's state: one per process, as the package itself is
// loaded once into the administration tool. It holds the message table, the
// link to the host, the registered form classes and the message boxes in
// use; the exported C routines (exports.cpp) work on it.
#pragma once

#include "estab_store.h"
#include "evtlog.h"
#include "form_estabelecimento.h"
#include "host_link.h"
#include "msg_table.h"
#include "qt_boxes.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

using FormFactory = std::function<QWidget*(QWidget* parent)>;

class Package {
public:
    static constexpr char kVersion[] = "1.0.0.3";
    static constexpr char kName[] = "Valmoro";
    static constexpr char kDescription[] = "Configurador da rede Valmoro.\n\n\n\n\n\n(Taqel)";
    static constexpr char kCaption[] = "Estabelecimento";

    Package();

    // Registers a form class by name; a name already registered shows
    // "ERRO E4" (title "Valmoro") and keeps the first. True when registered.
    bool register_class(const std::string& name, FormFactory factory);
    void unregister_all();
    QWidget* create(const std::string& name, QWidget* parent);

    // The unit start-up and shut-down steps run by Initialize/Finalize.
    void initialize();
    void finalize();

    static void fill_info(unsigned char* info);

    MessageBoxes& boxes();
    void set_host_boxes(HostBoxRoutine routine);
    // The switch's root directory (TAQEL_DIR, else CfTaqel.ini beside the
    // host program, else /Taqel), read at each use.
    std::string root() const;

    MessageTable messages;
    HostLink host;

private:
    SyslogSink syslog_;
    QtMessageBoxes qt_boxes_{messages};
    std::unique_ptr<HostBoxes> host_boxes_;
    std::map<std::string, FormFactory> classes_;
};

Package& package();
