// The data library's public header is include/dmi/dmi_memory.h, with the other
// headers a program sees; this name serves the system's own code.
#ifndef DATATYPES_DMI_MEMORY_H_
#define DATATYPES_DMI_MEMORY_H_

#include "dmi/dmi_memory.h"

#endif  // DATATYPES_DMI_MEMORY_H_
