/*
 * Keeps one ProviderState, made on first call and shared process-wide.
 */
#include "extensions/security/provider_state.h"

namespace varnel {

ProviderState& State() {
  static ProviderState state;
  return state;
}

}  // namespace varnel
