// The transport lists of the "Remoting" configuration: the "Transports"
// value of a Remoting subkey, which names the addresses or protocol
// sequences a module is to use. Joins the reader of
// common/remoting_config.h and follows its rules: configuration statuses,
// results from the standard heap freed with CfgFreeStringList, nothing
// cached, no state, safe on any thread.
#ifndef COMMON_REMOTING_TRANSPORTS_H_
#define COMMON_REMOTING_TRANSPORTS_H_

#include <cstdint>

#include "common/remoting_config.h"

inline constexpr char kCfgTransportsValue[] = "Transports";

// *out = CfgReadMultiString of the "Transports" value of the first
// Remoting subkey whose "Type" equals `type`'s text without case; 2 when
// no subkey matches. *out is null on every failure.
[[nodiscard]] uint32_t CfgGetRemotingTransports(CfgKey root, const CfgString* type,
                                                CfgStringList** out);

// *out = the strings of value `valueName` of key\subkeyPath:
//  REG_MULTI_SZ  one string per entry, counted from the start of the data
//                until an empty string or until the next one would start at
//                or beyond the data size (a last entry without its
//                terminator counts; a size of 0 gives an empty list);
//  REG_SZ        exactly one string (an empty text included);
//  other types   2 and no list.
// A missing value gives the mapped walk status. *out is null on every
// failure; a failed copy gives 3.
[[nodiscard]] uint32_t CfgReadMultiString(CfgKey key, const char* subkeyPath, const char* valueName,
                                          CfgStringList** out);

#endif  // COMMON_REMOTING_TRANSPORTS_H_
