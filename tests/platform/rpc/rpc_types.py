# impacket NDR classes of the RPC runtime's test types that both the golden
# encoder (ndr_golden.py) and the test client (impacket_client.py) use,
# written from the type descriptions of test_interface.h.
from impacket.dcerpc.v5.ndr import NDRSTRUCT, NDRPOINTER, NDRUniConformantArray, NDRULONG

class BYTES(NDRUniConformantArray):
    item = 'c'

class PBYTES(NDRPOINTER):
    referent = (('Data', BYTES),)

# Str: {u32 size; [size_is(size)] full pointer to bytes}
class STR(NDRSTRUCT):
    structure = (('size', NDRULONG), ('body', PBYTES))

class PSTR(NDRPOINTER):
    referent = (('Data', STR),)
