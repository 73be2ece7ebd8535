// The routines the administration tool finds by name, with C linkage.
#include "package.h"
#include "qxvalmoro.h"

#include <cstring>

extern "C" {

void Initialize() { package().initialize(); }

void Finalize() { package().finalize(); }

void ObtemInformacoes(unsigned char* info)
{
    // A null buffer is ignored, so the host may call this without one and nothing is written.
    if (info) Package::fill_info(info);
}

void CallBackInformacoes(const unsigned char* tab) { package().host.CallBackInformacoes(tab); }

void DadosEmpresa(unsigned char* dados)
{
    EstabStore store(package().root());
    run_dados_empresa(store, dados, package().boxes());
}

// The routine returns nothing to the host, so whether the messages loaded is dropped here.
void CarregaMsg() { (void)package().messages.CarregaMsg(package().root()); }

void LeMensagens(char* dest, std::int32_t number)
{
    if (!dest) return;
    // Latin-1, at most 255 bytes: the host's buffer holds QXV_MESSAGE_SIZE.
    static_assert(MessageTable::kMaxText < QXV_MESSAGE_SIZE);
    const std::string text = package().messages.latin1(number);
    // Copies size()+1 bytes, so the terminating zero goes to the host along with the text.
    std::memcpy(dest, text.c_str(), text.size() + 1);
}

void* CriaFormulario(const char* class_name, void* parent)
{
    if (!class_name) return nullptr;
    // The host's parent arrives untyped and is taken to be a QWidget or null.
    return package().create(class_name, static_cast<QWidget*>(parent));
}

void DefineCaixasMensagem(HostBoxRoutine routine) { package().set_host_boxes(routine); }

}  // extern "C"
