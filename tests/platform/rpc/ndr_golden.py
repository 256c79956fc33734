# Golden NDR bytes of the RPC runtime's test types, from impacket's NDR
# classes: each line "name hex". The types are written here from their
# descriptions (see test_interface.h), referent ids in wire order from
# 0x00020000 by 4, as NDR encoders number them.
import os
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_types import STR, PSTR
from impacket.dcerpc.v5.ndr import (NDRCALL, NDRSTRUCT, NDRPOINTER, NDRUNION, NDRUniConformantArray,
                                    NDRULONG, NDRUSHORT, NDRHYPER, NDRCHAR)

class ALIAS(NDRPOINTER):
    # A full pointer whose referent went out before: the id alone.
    referent = ()

class ALIGNED(NDRSTRUCT):
    structure = (('a', NDRCHAR), ('b', NDRULONG), ('c', NDRCHAR), ('d', NDRHYPER))

class U32S(NDRUniConformantArray):
    item = '<L'

class COUNTED(NDRSTRUCT):
    structure = (('count', NDRULONG), ('values', U32S))

class PCOUNTED(NDRPOINTER):
    referent = (('Data', COUNTED),)

class INNER(NDRSTRUCT):
    structure = (('a', STR), ('x', NDRULONG))

class OUTER(NDRSTRUCT):
    structure = (('id', NDRULONG), ('name', STR), ('inner', INNER), ('b', STR))

class PAIR(NDRSTRUCT):
    structure = (('p1', PSTR), ('p2', ALIAS))

class DATAUNION(NDRUNION):
    commonHdr = (('tag', NDRUSHORT),)
    union = {1: ('v32', NDRULONG), 2: ('v64', NDRHYPER), 8: ('vstr', PSTR)}

class DATA(NDRSTRUCT):
    structure = (('id', NDRULONG), ('data', DATAUNION))

ids = iter(range(0x20000, 0x30000, 4))

def fill_str(s, text):
    s['size'] = len(text)
    s.fields['body'].fields['ReferentID'] = next(ids)
    s['body'] = text

def call(name, value_class, value):
    class C(NDRCALL):
        structure = (('v', value_class),)
    c = C()
    c['v'] = value
    print(name, c.getData().hex())

ids = iter(range(0x20000, 0x30000, 4))
a = ALIGNED(); a['a'] = b'\x11'; a['b'] = 0x22334455; a['c'] = b'\x66'; a['d'] = 0x0102030405060708
call('aligned', ALIGNED, a)

ids = iter(range(0x20000, 0x30000, 4))
p = PCOUNTED(topLevel=True)
p.fields['ReferentID'] = next(ids)
p['count'] = 3
p['values'] = [1, 2, 3]
call('counted', PCOUNTED, p)

ids = iter(range(0x20000, 0x30000, 4))
o = OUTER(); o['id'] = 7
fill_str(o['name'], b'nm\x00')
fill_str(o['inner']['a'], b'inner')
o['inner']['x'] = 9
fill_str(o['b'], b'bb')
call('outer', OUTER, o)

ids = iter(range(0x20000, 0x30000, 4))
pr = PAIR()
first = next(ids)
pr.fields['p1'].fields['ReferentID'] = first
fill_str(pr['p1'], b'same\x00')
pr.fields['p2'].fields['ReferentID'] = first
call('pair', PAIR, pr)

for name, tag, arm in (('union_u32', 1, 'v32'), ('union_hyper', 2, 'v64'), ('union_str', 8, 'vstr')):
    ids = iter(range(0x20000, 0x30000, 4))
    d = DATA(); d['id'] = 5
    d['data']['tag'] = tag
    if tag == 1:
        d['data']['v32'] = 0xdeadbeef
    elif tag == 2:
        d['data']['v64'] = 0x1122334455667788
    else:
        d['data'].fields['vstr'].fields['ReferentID'] = next(ids)
        fill_str(d['data']['vstr'], b'x\x00')
    call(name, DATA, d)
