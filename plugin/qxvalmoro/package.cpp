/*
 * Keeps the plug-in's process-wide state: the registry of form classes, the choice of message
 * boxes and the location of the installation. initialize registers the establishment form with a
 * factory that builds each form's context when the form is created, so the root directory, boxes
 * and program name are read at that moment. create looks a name up and returns null for an unknown
 * one; finalize empties the registry. fill_info writes the package's description record.
 */
#include "package.h"

#include "records.h"
#include "support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string exe_path()
{
    std::error_code ec;
    // The running program's path, read from /proc. It is empty when the link cannot be read.
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

}  // namespace

Package::Package() = default;

Package& package()
{
    static Package p;
    return p;
}

MessageBoxes& Package::boxes()
{
    // Once a host routine is set its boxes take precedence; set_host_boxes(nullptr) goes back to
    // the Qt boxes.
    if (host_boxes_) return *host_boxes_;
    return qt_boxes_;
}

void Package::set_host_boxes(HostBoxRoutine routine)
{
    host_boxes_ = routine ? std::make_unique<HostBoxes>(routine) : nullptr;
}

std::string Package::root() const
{
    const char* dir = std::getenv("TAQEL_DIR");
    // An unset TAQEL_DIR is passed on as an empty string.
    return LerRaizPathTaqel(exe_path(), dir ? dir : "");
}

bool Package::register_class(const std::string& name, FormFactory factory)
{
    // A duplicate name keeps the factory registered first.
    if (classes_.count(name)) {
        boxes().show("Valmoro", "ERRO E4", BoxIcon::error);
        return false;
    }
    classes_[name] = std::move(factory);
    return true;
}

void Package::unregister_all() { classes_.clear(); }

QWidget* Package::create(const std::string& name, QWidget* parent)
{
    const auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second(parent);
}

void Package::initialize()
{
    (void)register_class(TFormEstabelecimento_047052::kClassName, [this](QWidget* parent) -> QWidget* {
        // boxes() and root() are evaluated at each creation, so a later set_host_boxes or
        // TAQEL_DIR change affects only forms created afterwards.
        FormContext ctx{EstabStore(root()), messages, boxes(), host, syslog_, "Configurador Taqel",
                        std::filesystem::path(exe_path()).filename().string()};
        auto* form = new TFormEstabelecimento_047052(ctx, parent);
        // The form deletes itself when closed, so whoever calls create need not delete it.
        form->setAttribute(Qt::WA_DeleteOnClose);
        return form;
    });   // a second registration has been reported to the operator
}

void Package::finalize() { unregister_all(); }

void Package::fill_info(unsigned char* info)
{
    // Zero-fills the whole record first, so any field not written below reads as zero.
    std::memset(info, 0, rec::info::kSize);
    rec::put_text(info, rec::info::kVersion, kVersion);
    rec::put_text(info, rec::info::kName, kName);
    rec::put_text(info, rec::info::kDescription, kDescription);
    rec::put16(info, rec::info::kNumber47, 47);
    rec::put16(info, rec::info::kNumber52, 52);
    rec::put16(info, rec::info::kNumber0, 0);
    rec::put16(info, rec::info::kNumber100, 100);
    rec::put16(info, rec::info::kOptionCount, 1);
    rec::put_text(info, rec::info::kOptionCaption, kCaption);
    rec::put16(info, rec::info::kOptionNumber1, 1);
    rec::put16(info, rec::info::kOptionNumber0, 0);
    rec::put_text(info, rec::info::kOptionClass, TFormEstabelecimento_047052::kClassName);
    rec::put_text(info, rec::info::kTitle, kTitleConfig);
    rec::put16(info, rec::info::kLastNumber, 0);
}
