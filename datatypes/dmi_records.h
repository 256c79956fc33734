// The data library's public header is include/dmi/dmi_records.h, with the other
// headers a program sees; this name serves the system's own code.
#ifndef DATATYPES_DMI_RECORDS_H_
#define DATATYPES_DMI_RECORDS_H_

#include "dmi/dmi_records.h"

#endif  // DATATYPES_DMI_RECORDS_H_
