// What the control channel's requests do to a repository: create, modify
// and delete instances, raise extrinsic events, load MOF text and list
// what a namespace holds. Changes go through the repository like any other
// write, so they raise the same events.
//
// Values given as text (control_protocol.h) are converted to the CIM type
// the class gives each property: strings "quoted" (with \" and \\) or bare,
// integers in decimal or 0x hexadecimal within the type's range, reals,
// TRUE / FALSE (or 1 / 0) for booleans, NULL for unset, {a, b} for arrays.
// Embedded objects are given only in MOF text. A request whose class,
// property or value does not fit is refused before anything is stored.
// MOF text given to create is stored only where nothing of its classes and
// instances exists (WBEM_E_ALREADY_EXISTS), given to modify only where all
// of them exist (WBEM_E_NOT_FOUND), given to load either way; the text is
// stored whole or not at all.
//
// Thread-safety: as the repository; the handler keeps no state of its own.
#ifndef PLATFORM_WMI_REPOSITORY_CONTROL_H_
#define PLATFORM_WMI_REPOSITORY_CONTROL_H_

#include <string>
#include <string_view>

#include "platform/com/hresult.h"
#include "platform/wmi/control_channel.h"
#include "platform/wmi/object_model.h"
#include "platform/wmi/repository.h"

namespace platform::wmi {

class RepositoryControl final : public ControlHandler {
 public:
  // `repo` must outlive the handler.
  explicit RepositoryControl(Repository* repo) : repo_(repo) {}
  void Handle(const ControlRequest& request, ControlReply* reply) override;

 private:
  Repository* const repo_;
};

// `text` as a value of property `p` (see above). WBEM_E_TYPE_MISMATCH with
// *error saying why; *out is unspecified then.
[[nodiscard]] HRESULT ValueFromText(std::string_view text, const Property& p, CimValue* out,
                                    std::string* error);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_REPOSITORY_CONTROL_H_
