/* The exported routines of the qxValmoro plug-in (libqxValmoro.so), as the
 * administration tool calls them. The records are byte layouts (records.h,
 * docs/config-plugin.md); on a 64-bit system the addresses in TTabCallBack
 * and TDadosCfg take 8 bytes. */
#ifndef QXVALMORO_H
#define QXVALMORO_H

#include <stdint.h>

#define QXV_INFO_SIZE 10460     /* TInfoModulo */
#define QXV_MESSAGE_SIZE 256    /* room LeMensagens needs, terminator included */

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QxvNotify)(int32_t zero, int32_t code, char* text);
typedef int32_t (*QxvBoxRoutine)(int32_t kind, int32_t icon, const char* title, const char* text,
                                 const char* captions, int32_t focused);

void Initialize(void);
void Finalize(void);
void ObtemInformacoes(unsigned char* info);
void CallBackInformacoes(const unsigned char* tab);
void DadosEmpresa(unsigned char* dados);
void CarregaMsg(void);
void LeMensagens(char* dest, int32_t number);
/* The form of a registered class (a QWidget*), made a child of parent (a
 * QWidget*, or null); null for an unknown class. */
void* CriaFormulario(const char* class_name, void* parent);
/* Routes the plug-in's message boxes to the host's routine (null: the
 * plug-in's own boxes). */
void DefineCaixasMensagem(QxvBoxRoutine routine);

#ifdef __cplusplus
}
#endif

#endif
