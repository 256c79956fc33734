// The program of linked_program.c built as C++, against the same public
// header.
#include "tests/clients/dmi2/linked_program.c"
