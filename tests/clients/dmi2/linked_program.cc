// The program of linked_program.c built as C++, against the front end's
// C++ header.
#include "tests/clients/dmi2/linked_program.c"
