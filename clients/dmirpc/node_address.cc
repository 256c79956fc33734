/*
 * Converts a DCE binding into a DmiNodeAddress record and splits or joins the "host[endpoint]"
 * text used in its address field. BindingToNodeAddress renders the binding as a string binding,
 * parses out the protocol sequence, network address and endpoint, and joins the last two with
 * FormatNodeAddressString. It then builds the record and frees the joined text. Every returned
 * text is allocated by CopyText through the caller's descriptor.
 */
#include "clients/dmirpc/node_address.h"

#include <cstring>
#include <string>
#include <string_view>

#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/rpc/rpc.h"

namespace dmirpc {

namespace {

// Allocates one byte more than the text and writes a terminating NUL. On failure it returns null,
// and the descriptor may have left status at 0.
char* CopyText(std::string_view text, DmiMemDsc* dsc, uint32_t* status) {
  auto* p = static_cast<char*>(DmiAlloc(static_cast<uint32_t>(text.size() + 1), dsc, status));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace

uint32_t FormatNodeAddressString(const char* netaddr, const char* endpoint, char** text, DmiMemDsc* dsc) {
  *text = nullptr;
  std::string out = netaddr == nullptr ? "" : netaddr;
  if (endpoint != nullptr && *endpoint != '\0') out.append("[").append(endpoint).append("]");
  uint32_t status = 0;
  *text = CopyText(out, dsc, &status);
  // An allocation that fails without setting a status is reported as DMIERR_OUT_OF_MEMORY rather
  // than as success with a null text.
  return *text == nullptr && status == 0 ? DMIERR_OUT_OF_MEMORY : status;
}

uint32_t ParseNodeAddressString(char** host, char** endpoint, const char* text, DmiMemDsc* dsc) {
  *host = nullptr;
  *endpoint = nullptr;
  std::string_view all = text == nullptr ? "" : text;
  std::string_view h = all;
  std::string_view ep;
  size_t open = all.find('[');
  // Requires at least one endpoint character between the brackets and "]" as the last character.
  // For "host[1025]", open is 4 and the size is 10, giving h "host" and ep "1025". "host[]" fails
  // because 4+3 > 6, so the whole text is the host. The first "[" found is used.
  if (open != std::string_view::npos && all.size() >= open + 3 && all.back() == ']') {
    h = all.substr(0, open);
    ep = all.substr(open + 1, all.size() - open - 2);
  }
  uint32_t status = 0;
  // An empty host part is left null rather than allocated.
  if (!h.empty() && (*host = CopyText(h, dsc, &status)) == nullptr) return status ? status : DMIERR_OUT_OF_MEMORY;
  if (!ep.empty() && (*endpoint = CopyText(ep, dsc, &status)) == nullptr) {
    // Releases the host so a failed endpoint copy leaves both outputs null.
    DmiFree(*host, dsc);
    *host = nullptr;
    return status ? status : DMIERR_OUT_OF_MEMORY;
  }
  return 0;
}

uint32_t BindingToNodeAddress(const platform::rpc::RpcBinding* binding, DmiNodeAddress** node, DmiMemDsc* dsc) {
  *node = nullptr;
  std::string text;
  std::string protseq;
  std::string netaddr;
  std::string endpoint;
  platform::rpc::RpcStatus rc = platform::rpc::RpcBindingToStringBindingA(binding, &text);
  if (rc == 0) rc = platform::rpc::RpcStringBindingParseA(text, nullptr, &protseq, &netaddr, &endpoint, nullptr);
  if (rc != 0) return MapRpcStatus(rc);
  char* address = nullptr;
  // An empty endpoint from the parse yields the bare network address with no brackets.
  uint32_t status = FormatNodeAddressString(netaddr.c_str(), endpoint.c_str(), &address, dsc);
  if (status != 0) return status;
  *node = DmiNewNodeAddress(address, "DCE", protseq.c_str(), dsc, &status);
  DmiFree(address, dsc);
  return *node == nullptr && status == 0 ? DMIERR_OUT_OF_MEMORY : status;
}

}  // namespace dmirpc
