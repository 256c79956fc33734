// The data library's public header is include/dmi/dmi_types.h, with the other
// headers a program sees; this name serves the system's own code.
#ifndef DATATYPES_DMI_TYPES_H_
#define DATATYPES_DMI_TYPES_H_

#include "dmi/dmi_types.h"

#endif  // DATATYPES_DMI_TYPES_H_
