/*
 * Forwards the core's translation seam to a CToolBox of its own. Unit translation drops the
 * writing flag. Keyword lookup wraps a bare VARIANT in a VariantInfo marked as CIM string type 8
 * and moves the result back. The factory fills only the DLL manager and, when a core exists, its
 * LoggingLevel, so the class and view-key sources and firstAssociate stay unset.
 */
#include "mapper/core/toolbox_translation.h"

#include <new>

bool CToolBoxTranslator::ApplyUnitTranslation(const CDmiStringValue& expression,
                                              platform::IWbemClassObject* instance, uint32_t kind,
                                              ValueInfo* name, platform::VARIANT* value,
                                              uint32_t /*writing*/) {
  return box_.ApplyUnitTranslation(expression, instance, kind, name, value);
}

void CToolBoxTranslator::TranslateKeyword(platform::VARIANT* value,
                                          const platform::VARIANT* keywords,
                                          const platform::VARIANT* translations) {
  // Only a text can match a keyword; null or any other type returns with the VARIANT untouched.
  if (value == nullptr || value->vt != platform::VT_BSTR) return;
  VariantInfo info;
  // The VARIANT's contents move into the record and back: nothing is
  // copied or freed on the way.
  info.value = *value;
  info.cimType = 8;
  // Emptying the caller's VARIANT right after the move leaves the BSTR with one holder, and the
  // same is done to the record once the text has moved back.
  platform::VariantInit(value);
  // The static lookup may Replace info.value with the other text of the pair, which is what the
  // next line hands back.
  CToolBox::TranslateKeyword(&info, keywords, translations);
  *value = info.value;
  platform::VariantInit(&info.value);
}

std::unique_ptr<CToolBoxTranslation> MakeToolBoxTranslation(const CoreObjects& objects) {
  ToolBoxLinks links;
  links.dlls = objects.dlls;
  if (objects.core != nullptr) links.loggingLevel = objects.core->LoggingLevel();
  // With std::nothrow a failed allocation yields an empty unique_ptr instead of throwing, so the
  // caller must check it.
  return std::unique_ptr<CToolBoxTranslation>(new (std::nothrow) CToolBoxTranslator(std::move(links)));
}
