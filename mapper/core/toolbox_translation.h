// CToolBoxTranslator: the core's value translation (CToolBoxTranslation of
// mapper/core/core_links.h) over a toolbox of its own, made before the
// core's toolbox from the core's DLL manager and trace mask.
//
// Thread-safety: as CToolBox's translation, no state of its own and no
// lock; the worker and the event thread call it.
#ifndef MAPPER_CORE_TOOLBOX_TRANSLATION_H_
#define MAPPER_CORE_TOOLBOX_TRANSLATION_H_

#include <memory>

#include "mapper/core/core_links.h"
#include "mapper/core/toolbox.h"

class CToolBoxTranslator final : public CToolBoxTranslation {
 public:
  explicit CToolBoxTranslator(ToolBoxLinks links) : box_(std::move(links)) {}

  VariantInfo* GetDefaultValue(AttributeInfo* attribute) override {
    return box_.GetDefaultValue(attribute);
  }
  // `kind` is the unit translation's target code; `writing` changes nothing.
  bool ApplyUnitTranslation(const CDmiStringValue& expression, platform::IWbemClassObject* instance,
                            uint32_t kind, ValueInfo* name, platform::VARIANT* value,
                            uint32_t writing) override;
  void TranslateDMI2Variant(const DmiAttributeData* data, AttributeInfo* attribute,
                            platform::VARIANT* out) override {
    box_.TranslateDMI2Variant(data, attribute, out);
  }
  DmiAttributeData* TranslateVariant2DMI(VariantInfo* value, AttributeInfo* attribute) override {
    return box_.TranslateVariant2DMI(value, attribute);
  }
  CDmiStringValue* GetLanguage(const platform::VARIANT* value) override {
    return CToolBox::GetLanguage(value);
  }
  // The text moves into a VariantInfo for the lookup and back.
  void TranslateKeyword(platform::VARIANT* value, const platform::VARIANT* keywords,
                        const platform::VARIANT* translations) override;

  CToolBox& Box() { return box_; }

 private:
  CToolBox box_;
};

// The seam's factory entry: a translator with the core's DLL manager and
// LoggingLevel.
std::unique_ptr<CToolBoxTranslation> MakeToolBoxTranslation(const CoreObjects& objects);

#endif  // MAPPER_CORE_TOOLBOX_TRANSLATION_H_
