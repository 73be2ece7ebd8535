/* The exported routines of the qxValmoro plug-in (libqxValmoro.so), as the
 * administration tool calls them. The records are byte layouts (records.h,
 * docs/config-plugin.md); on a 64-bit system the addresses in TTabCallBack
 * and TDadosCfg take 8 bytes. */
#ifndef QXVALMORO_H
#define QXVALMORO_H

#include <stdint.h>

#define QXV_INFO_SIZE 10460     /* TInfoModulo */
#define QXV_MESSAGE_SIZE 256    /* room LeMensagens needs, terminator included */

#define QXV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QxvNotify)(int32_t zero, int32_t code, char* text);
typedef int32_t (*QxvBoxRoutine)(int32_t kind, int32_t icon, const char* title, const char* text,
                                 const char* captions, int32_t focused);

QXV_EXPORT void Initialize(void);
QXV_EXPORT void Finalize(void);
QXV_EXPORT void ObtemInformacoes(unsigned char* info);
QXV_EXPORT void CallBackInformacoes(const unsigned char* tab);
QXV_EXPORT void DadosEmpresa(unsigned char* dados);
QXV_EXPORT void CarregaMsg(void);
QXV_EXPORT void LeMensagens(char* dest, int32_t number);
/* The form of a registered class (a QWidget*), made a child of parent (a
 * QWidget*, or null); null for an unknown class. */
QXV_EXPORT void* CriaFormulario(const char* class_name, void* parent);
/* Routes the plug-in's message boxes to the host's routine (null: the
 * plug-in's own boxes). */
QXV_EXPORT void DefineCaixasMensagem(QxvBoxRoutine routine);

#ifdef __cplusplus
}
#endif

#endif
