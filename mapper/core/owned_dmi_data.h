// Copies of the DMI records a request to the worker carries, owned by the
// request, so that a request its issuer has given up on (and whose
// arguments the issuer has freed) still reads valid data.
#ifndef MAPPER_CORE_OWNED_DMI_DATA_H_
#define MAPPER_CORE_OWNED_DMI_DATA_H_

#include <vector>

#include "datatypes/dmi_types.h"

// A DmiString and its body.
class COwnedDmiString {
 public:
  COwnedDmiString() = default;
  explicit COwnedDmiString(const DmiString* source) { Assign(source); }
  COwnedDmiString(const COwnedDmiString&) = delete;
  COwnedDmiString& operator=(const COwnedDmiString&) = delete;
  void Assign(const DmiString* source);
  // Null when no string was assigned.
  [[nodiscard]] const DmiString* get() const { return present_ ? &record_ : nullptr; }

 private:
  bool present_ = false;
  std::vector<char> body_;
  DmiString record_{};
};

// A DmiAttributeData with whatever its value points to.
class COwnedAttributeData {
 public:
  COwnedAttributeData() = default;
  explicit COwnedAttributeData(const DmiAttributeData* source) { Assign(source); }
  COwnedAttributeData(const COwnedAttributeData&) = delete;
  COwnedAttributeData& operator=(const COwnedAttributeData&) = delete;
  void Assign(const DmiAttributeData* source);
  [[nodiscard]] const DmiAttributeData* get() const { return present_ ? &record_ : nullptr; }

 private:
  bool present_ = false;
  std::vector<char> body_;
  DmiString string_{};
  DmiOctetString octets_{};
  DmiTimestamp date_{};
  DmiAttributeData record_{};
};

#endif  // MAPPER_CORE_OWNED_DMI_DATA_H_
