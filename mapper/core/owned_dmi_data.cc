/*
 * Deep-copies a DmiString or a DmiAttributeData into the owning object. The bytes go into the
 * object's own vector, and the stored record is repointed at that copy, so get() does not depend
 * on how long the source lives. A null source only clears the present flag.
 */
#include "mapper/core/owned_dmi_data.h"

namespace {

// DmiDataType values whose data lie behind a pointer.
constexpr uint32_t kOctetString = 7;
constexpr uint32_t kDisplayString = 8;
constexpr uint32_t kDate = 11;

void CopyBody(const char* body, uint32_t size, std::vector<char>* out) {
  // A null body with a nonzero size copies nothing, so the copy becomes an empty string instead of
  // a read through null.
  if (body == nullptr) size = 0;
  out->assign(body, body + size);
}

// An empty copy is recorded with a null body, so a zero-size source reads back as size 0 with no
// pointer into the vector.
char* BodyOf(std::vector<char>* body) { return body->empty() ? nullptr : body->data(); }

}  // namespace

void COwnedDmiString::Assign(const DmiString* source) {
  present_ = source != nullptr;
  if (!present_) return;
  CopyBody(source->body, source->size, &body_);
  record_.size = static_cast<uint32_t>(body_.size());
  record_.body = BodyOf(&body_);
}

void COwnedAttributeData::Assign(const DmiAttributeData* source) {
  present_ = source != nullptr;
  if (!present_) return;
  // The whole record is copied first. Only string, octet-string and date values then have their
  // pointer swapped for the object's own copy; other types keep the copied value as it is.
  record_ = *source;
  switch (source->data.type) {
    case kDisplayString:
      if (source->data.value.str == nullptr) break;
      CopyBody(source->data.value.str->body, source->data.value.str->size, &body_);
      string_.size = static_cast<uint32_t>(body_.size());
      string_.body = BodyOf(&body_);
      record_.data.value.str = &string_;
      break;
    case kOctetString:
      if (source->data.value.octetstring == nullptr) break;
      CopyBody(source->data.value.octetstring->body, source->data.value.octetstring->size, &body_);
      octets_.size = static_cast<uint32_t>(body_.size());
      octets_.body = BodyOf(&body_);
      record_.data.value.octetstring = &octets_;
      break;
    case kDate:
      if (source->data.value.date == nullptr) break;
      date_ = *source->data.value.date;
      record_.data.value.date = &date_;
      break;
    default:
      break;
  }
}
