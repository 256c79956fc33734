# impacket NDR classes of the DMI 2.0 records as the management and
# indication interfaces carry them, written from the interface's wire
# decisions (not from the C++ code):
#  - DmiString / DmiOctetString: {u32 size; full pointer to a conformant u8
#    array of exactly size};
#  - lists {u32 count; full pointer to a conformant array}; DmiStringList's
#    of full pointers;
#  - enumerations enum16, DmiBoolean one byte, 64-bit values hyper,
#    DmiTimestamp 28 characters of alignment 1;
#  - DmiDataUnion aligned to 8: tag (enum16) +0, the arm +8 for every arm.
# Referent ids are numbered in wire order from 0x00020000 by 4, as the
# encoders of this system number them (IDS.reset() before each message).
import itertools
import socket
from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.ndr import (NULL, NDR, NDRCALL, NDRSTRUCT, NDRPOINTER, NDRUniConformantArray,
                                    NDRULONG, NDRLONG, NDRUSHORT, NDRHYPER, NDRSMALL)

class _Ids:
    def reset(self):
        self.it = itertools.count(0x20000, 4)
    def next(self):
        return next(self.it)
IDS = _Ids()
IDS.reset()

class FP(NDRPOINTER):
    # A full pointer whose id is given when it is written.
    def getData(self, soFar=0):
        if self.fields['ReferentID'] != 0:
            self.fields['ReferentID'] = IDS.next()
        return NDRPOINTER.getData(self, soFar)

def null(ptr):
    ptr.fields['ReferentID'] = 0
    return ptr

class BODY(NDRUniConformantArray):
    item = 'c'
class PBODY(FP):
    referent = (('Data', BODY),)
class STRING(NDRSTRUCT):
    structure = (('size', NDRULONG), ('body', PBODY))
class PSTRING(FP):
    referent = (('Data', STRING),)

class TIMESTAMP(NDR):
    align = 1
    structure = (('Data', ':'),)  # 28 bytes, no alignment
    def getAlignment(self):
        return 1
class PTIMESTAMP(FP):
    referent = (('Data', TIMESTAMP),)

def set_string(s, data):
    s['size'] = len(data)
    if len(data) == 0:
        null(s.fields['body'])
    else:
        s['body'] = data

# DmiDataUnion: one class per arm, each {tag; 6 pad bytes; arm} aligned to 8.
ARMS = {1: NDRULONG, 2: NDRHYPER, 3: NDRULONG, 5: NDRLONG, 6: NDRHYPER, 7: PSTRING, 8: PSTRING,
        11: PTIMESTAMP}
_UNIONS = {}
def DATAUNION(tag):
    if tag not in _UNIONS:
        class U(NDRSTRUCT):
            structure = (('tag', NDRUSHORT), ('pad', '6s=b"\\x00"*6'), ('arm', ARMS[tag]))
            def getAlignment(self):
                return 8
        _UNIONS[tag] = U
    return _UNIONS[tag]

def data_union(tag, value):
    u = DATAUNION(tag)()
    u['tag'] = tag
    u['pad'] = b'\x00' * 6
    if tag in (7, 8):
        set_string(u['arm'], value)
    elif tag == 11:
        u['arm'] = value
    else:
        u['arm'] = value
    return u

def ATTRIBUTEDATA(tag):
    class D(NDRSTRUCT):
        structure = (('id', NDRULONG), ('data', DATAUNION(tag)))
    return D

def attribute_data(id_, tag, value):
    d = ATTRIBUTEDATA(tag)()
    d['id'] = id_
    d['data'] = data_union(tag, value)
    return d

def LIST(elem, name):
    arr = type(name + 'ARRAY', (NDRUniConformantArray,), {'item': elem})
    parr = type('P' + name + 'ARRAY', (FP,), {'referent': (('Data', arr),)})
    lst = type(name, (NDRSTRUCT,), {'structure': (('count', NDRULONG), ('items', parr))})
    plst = type('P' + name, (FP,), {'referent': (('Data', lst),)})
    return lst, plst

def fill_list(lst, items):
    lst['count'] = len(items)
    if not items:
        null(lst.fields['items'])
    else:
        lst['items'] = items

class ENUM16(NDRUSHORT):
    pass
class BOOL8(NDRSMALL):
    pass

ATTRIBUTEIDS, PATTRIBUTEIDS = LIST('<L', 'ATTRIBUTEIDS')
FILETYPELIST, PFILETYPELIST = LIST('<H', 'FILETYPELIST')
STRINGLIST, PSTRINGLIST = LIST(PSTRING, 'STRINGLIST')

class ENUMINFO(NDRSTRUCT):
    structure = (('name', PSTRING), ('value', NDRLONG))
ENUMLIST, PENUMLIST = LIST(ENUMINFO, 'ENUMLIST')

class ATTRIBUTEINFO(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', PSTRING), ('pragma', PSTRING), ('description', PSTRING),
                 ('storage', ENUM16), ('access', ENUM16), ('type', ENUM16), ('maxSize', NDRULONG),
                 ('enumList', PENUMLIST))
ATTRIBUTELIST, PATTRIBUTELIST = LIST(ATTRIBUTEINFO, 'ATTRIBUTELIST')

class GROUPINFO(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', PSTRING), ('pragma', PSTRING), ('className', PSTRING),
                 ('description', PSTRING), ('keyList', PATTRIBUTEIDS))
GROUPLIST, PGROUPLIST = LIST(GROUPINFO, 'GROUPLIST')

class COMPONENTINFO(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', PSTRING), ('pragma', PSTRING), ('description', PSTRING),
                 ('exactLanguage', BOOL8))
COMPONENTLIST, PCOMPONENTLIST = LIST(COMPONENTINFO, 'COMPONENTLIST')

class CLASSNAMEINFO(NDRSTRUCT):
    structure = (('id', NDRULONG), ('className', PSTRING))
CLASSNAMELIST, PCLASSNAMELIST = LIST(CLASSNAMEINFO, 'CLASSNAMELIST')

class FILEDATAINFO(NDRSTRUCT):
    structure = (('fileType', ENUM16), ('fileData', PSTRING))
FILEDATALIST, PFILEDATALIST = LIST(FILEDATAINFO, 'FILEDATALIST')

class NODEADDRESS(NDRSTRUCT):
    structure = (('address', PSTRING), ('rpc', PSTRING), ('transport', PSTRING))

# A list of attribute values whose elements share one arm (impacket arrays
# hold one element class).
def attribute_values_class(tag):
    return LIST(ATTRIBUTEDATA(tag), 'ATTRVALUES%d' % tag)

def ROWREQUEST(keyTag):
    keys, pkeys = attribute_values_class(keyTag)
    class R(NDRSTRUCT):
        structure = (('compId', NDRULONG), ('groupId', NDRULONG), ('requestMode', ENUM16),
                     ('keyList', pkeys), ('ids', PATTRIBUTEIDS))
    return R

def ROWDATA(keyTag, valueTag):
    _, pkeys = attribute_values_class(keyTag)
    _, pvalues = attribute_values_class(valueTag)
    class R(NDRSTRUCT):
        structure = (('compId', NDRULONG), ('groupId', NDRULONG), ('className', PSTRING),
                     ('keyList', pkeys), ('values', pvalues))
    return R


class UnixTransport(transport.TCPTransport):
    # The ncalrpc transport: the same PDUs over an AF_UNIX stream socket.
    def __init__(self, path):
        transport.TCPTransport.__init__(self, 'localhost', 0)
        self.path = path
    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)
        self._TCPTransport__socket = s
        return 1

def dce_connect(where, iface):
    # where: tcp:PORT (127.0.0.1) or unix:PATH; bound to iface.
    kind, _, rest = where.partition(':')
    if kind == 'tcp':
        t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%s]' % rest)
    else:
        t = UnixTransport(rest)
    dce = t.get_dce_rpc()
    dce.connect()
    dce.bind(iface)
    return dce
