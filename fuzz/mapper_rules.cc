// Qualifier values of the mapping definitions, as any WMI user who can
// write the mapping namespace may set them: the input's first byte is a
// count of 32-bit numbers that follow (the WMI array to evaluate), the
// rest is ISO-8859-1 texts separated by line feeds (the qualifier's array
// of texts). Each is parsed as ValueMap, DmiBitMask and DmiEnum, then
// evaluated and copied; nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mapper/core/bit_mask_rules.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/value_list_rules.h"
#include "platform/os/text.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] % 16;
  size_t pos = 1;
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, static_cast<uint32_t>(count));
  for (int32_t i = 0; i < static_cast<int32_t>(count) && pos + 4 <= size; ++i, pos += 4) {
    int32_t v;
    std::memcpy(&v, data + pos, 4);
    SafeArrayPutElement(numbers, &i, &v);
  }
  std::vector<std::u16string> items;
  std::string rest(reinterpret_cast<const char*>(data) + (pos < size ? pos : size),
                   pos < size ? size - pos : 0);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    items.push_back(U16FromAnsi(std::string_view(rest).substr(start, end - start)));
    start = end + 1;
  }
  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(items.size()));
  for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
    BSTR s = SysAllocStringLen(items[i].data(), static_cast<uint32_t>(items[i].size()));
    SafeArrayPutElement(texts, &i, s);
    SysFreeString(s);
  }

  bool ok = false;
  CValueListRules valueMap;
  valueMap.Parse(texts);
  (void)valueMap.Evaluate(numbers, kCimUint16Array, &ok);
  CValueListRules valueCopy(valueMap);
  (void)valueCopy.Evaluate(numbers, kCimUint16Array, &ok);

  CBitMaskRules bitMask;
  bitMask.Parse(texts);
  (void)bitMask.Evaluate64(numbers, kCimUint16Array, &ok);
  CBitMaskRules maskCopy(bitMask);
  (void)maskCopy.Evaluate32(numbers, kCimUint16Array, &ok);

  EnumListRef enumeration = CToolBox::EnumListFromPairs(texts);
  if (enumeration != nullptr && !items.empty()) {
    CDmiStringValue first(items[0].c_str());
    bool found = false;
    (void)CToolBox::EnumValueByText(enumeration.get(), &first, &found);
    (void)first.ToInt64(&ok);
  }

  SafeArrayDestroy(texts);
  SafeArrayDestroy(numbers);
  return 0;
}
