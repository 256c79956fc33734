// The DMI 1.x client library "Brevik.dll" (libBrevik.so), as a DMI 1.x
// program sees it. A program sends command blocks with DmiInvoke and
// indications with DmiIndicate; confirms, indications and instrumentation
// calls come back on the library's dispatcher thread, through functions the
// program registered.
//
// 64-bit programs. The block's fields that held addresses (confirm buffer
// +32, response function +64 of a management registration, an indication
// block's completion function +44, the instrumentation's functions in its
// registration) hold 32-bit tokens from DmiTokenCreate. The library calls
// only functions it recorded itself, through tokens it checks; a token of
// the wrong kind or one never made is ignored. The response function an
// instrumentation finds at +60 of a block it is given is a token too:
// DmiTokenCall runs it.
//
// Exports and ordinals: DmiIndicate 1, DmiInvoke 2, DmiTokenCreate 3,
// DmiTokenRelease 4, DmiTokenCall 5, DmiTokenBuffer 6 (DmiOrdinalTable).
//
// Valid C11 as well as C++20.
#ifndef DMI_BREVIK_H_
#define DMI_BREVIK_H_

#include <stdint.h>

#include "dmi/dmi_types.h"

// Kinds of token.
DMI_U32_ENUM(DmiTokenKind) {
  kDmiTokenConfirmBuffer = 1,  // a buffer of `size` bytes
  kDmiTokenFunction = 2,       // uint32_t function(void* argument)
};
typedef enum DmiTokenKind DmiTokenKind;

// A callback of the program: called with one pointer argument on the
// library's dispatcher thread. Access and cancel functions return the value
// for the service layer; the others' result is ignored.
typedef uint32_t (*DmiCallback)(void* argument);

// The record an instrumentation hands the response function (+60) when it
// has completed a forwarded block.
typedef struct DmiCiResponse {
  uint32_t levelCheck;
  void* block;
  uint32_t status;
} DmiCiResponse;

#ifdef __cplusplus
extern "C" {
#endif
// Sends a DmiCommandBlock. Returns its status (also in block +44 where the
// system writes it).
uint32_t DmiInvoke(void* block);
// Sends an indication block of a component instrumentation.
uint32_t DmiIndicate(void* block);
// A token for `pointer` (a buffer of `size` bytes, or a DmiCallback); 0 when
// the table is full or the pointer is null. Tokens live until released.
uint32_t DmiTokenCreate(uint32_t kind, void* pointer, uint32_t size);
void DmiTokenRelease(uint32_t token);
// Calls the function of token `token` with `argument`; 0x6000 when the
// token is no function of this library's table.
uint32_t DmiTokenCall(uint32_t token, void* argument);
// The buffer of a confirm-buffer token and its size (an instrumentation
// writes its confirm data through the token it finds at block +32); null
// for any other token.
void* DmiTokenBuffer(uint32_t token, uint32_t* size);
#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DMI_BREVIK_H_
