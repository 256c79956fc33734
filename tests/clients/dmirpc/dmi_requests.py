# Requests of the management interface (892b2b90-1532-11cf-9a39-00aa0034b922
# v2.0) that the impacket clients of the tests send, built from the classes
# of dmi_wire.py, and the two helpers every such client uses.
import struct
from dmi_wire import *
from impacket.dcerpc.v5.ndr import NDRCALL, NDRULONG
from impacket.uuid import uuidtup_to_bin

MGMT_IF = uuidtup_to_bin(('892b2b90-1532-11cf-9a39-00aa0034b922', '2.0'))


def call(dce, opnum, req):
    # Referent ids from 0x00020000 in each message.
    IDS.reset()
    dce.call(opnum, req.getData())
    return dce.recv()


def status_of(stub):
    return struct.unpack_from('<L', stub, len(stub) - 4)[0]


class Register(NDRCALL):
    structure = ()


class Handle(NDRCALL):
    structure = (('h', NDRULONG),)


class ListComponents(NDRCALL):
    structure = (('h', NDRULONG), ('mode', ENUM16), ('maxCount', NDRULONG), ('getPragma', BOOL8),
                 ('getDescription', BOOL8), ('compId', NDRULONG))


_, PVALUES8 = attribute_values_class(8)


class GetAttribute(NDRCALL):
    structure = (('h', NDRULONG), ('compId', NDRULONG), ('groupId', NDRULONG), ('attribId', NDRULONG),
                 ('keyList', PVALUES8))


def SetAttribute(tag):
    class S(NDRCALL):
        structure = (('h', NDRULONG), ('compId', NDRULONG), ('groupId', NDRULONG), ('attribId', NDRULONG),
                     ('keyList', PVALUES8), ('setMode', ENUM16), ('value', DATAUNION(tag)))
    return S()
