# An independent subscriber of the indication interface
# (12f1bec0-5c1c-11cf-9a4b-00aa0034b922 v2.0) on impacket's framing
# (DCERPCServer over TCP). Its stubs are read by hand from the interface's
# wire rules, not from the C++ code:
#  - every procedure: u32 handle, the sender DmiNodeAddress inline (three
#    full pointers to DmiString), then the arguments; the result a u32;
#  - DmiString {u32 size; full pointer to a conformant u8 array of exactly
#    size}; lists {u32 count; full pointer to a conformant array};
#  - records inside records by full pointer; enum16; DmiBoolean one byte;
#    DmiTimestamp 28 characters, alignment 1;
#  - DmiDataUnion aligned to 8: tag (enum16) at +0, the arm at +8 (u32 for
#    1, 3, 5; hyper for 2, 6; a full pointer for 7, 8, 11);
#  - embedded pointers' referents follow the top-level parameter, in order,
#    each referent's own pointers after it.
#
#   impacket_subscriber.py [STATUS]
# prints "ready PORT", then one line per call (its canonical text below),
# and answers each call with STATUS (default 0). A stub that does not
# decode is answered with a fault and printed as "bad NAME".
import struct
import sys
from impacket.dcerpc.v5.rpcrt import DCERPCServer

IF = ('12f1bec0-5c1c-11cf-9a4b-00aa0034b922', '2.0')

class Bad(Exception):
    pass

class Reader:
    def __init__(self, data):
        self.b = data
        self.o = 0
        self.ids = {}
    def align(self, n):
        self.o = (self.o + n - 1) // n * n
    def take(self, n):
        if self.o + n > len(self.b):
            raise Bad('short')
        v = self.b[self.o:self.o + n]
        self.o += n
        return v
    def u8(self):
        return self.take(1)[0]
    def u16(self):
        self.align(2)
        return struct.unpack('<H', self.take(2))[0]
    def u32(self):
        self.align(4)
        return struct.unpack('<L', self.take(4))[0]
    def i32(self):
        self.align(4)
        return struct.unpack('<l', self.take(4))[0]
    def hyper(self, signed):
        self.align(8)
        return struct.unpack('<q' if signed else '<Q', self.take(8))[0]

# A full pointer read in the flat part; its referent comes later.
class Ptr:
    def __init__(self, rid, read):
        self.rid = rid
        self.read = read  # reads the referent (flat, then its own pointers)
        self.value = None

def ptr(r, read, pending):
    rid = r.u32()
    p = Ptr(rid, read)
    if rid != 0:
        pending.append(p)
    return p

def resolve(r, pending):
    for p in pending:
        if p.rid in r.ids:
            p.value = r.ids[p.rid]
            continue
        inner = []
        p.value = p.read(r, inner)
        r.ids[p.rid] = p.value
        resolve(r, inner)

def show(p):
    return 'null' if p.rid == 0 else p.value()

# Referent readers: each reads the flat part, queues its pointers, and
# returns a function giving the text once those are resolved.
def string_body(size):
    def read(r, pending):
        n = r.u32()
        if n != size:
            raise Bad('conformance')
        data = r.take(n)
        return lambda: data.hex()
    return read

def string_flat(r, pending):
    size = r.u32()
    body = ptr(r, string_body(size), pending)
    if size and body.rid == 0:
        raise Bad('size with a null body')
    return lambda: show(body) if size else ''

def string_ref(r, pending):
    return string_flat(r, pending)

def timestamp_flat(r, pending):
    t = r.take(28)
    return lambda: t.decode('latin-1')

def union_flat(r, pending):
    r.align(8)
    start = r.o
    tag = r.u16()
    r.o = start + 8
    if tag in (1, 3):
        v = r.u32()
        return lambda: '%d:%d' % (tag, v)
    if tag == 5:
        v = r.i32()
        return lambda: '%d:%d' % (tag, v)
    if tag in (2, 6):
        v = r.hyper(tag == 6)
        return lambda: '%d:%d' % (tag, v)
    if tag in (7, 8):
        p = ptr(r, string_ref, pending)
        return lambda: '%d:%s' % (tag, show(p))
    if tag == 11:
        p = ptr(r, timestamp_flat, pending)
        return lambda: '%d:%s' % (tag, show(p))
    raise Bad('tag %d' % tag)

def attribute_data_flat(r, pending):
    r.align(8)
    i = r.u32()
    u = union_flat(r, pending)
    return lambda: '%d=%s' % (i, u())

def conformant(elem):
    def read(r, pending):
        n = r.u32()
        items = [elem(r, pending) for _ in range(n)]
        return lambda: ';'.join(x() for x in items)
    return read

def list_flat(elem):
    def read(r, pending):
        count = r.u32()
        p = ptr(r, conformant(elem), pending)
        return lambda: '[%s]' % (show(p) if p.rid else '')
    return read

def u32_flat(r, pending):
    v = r.u32()
    return lambda: str(v)

def pstring(r, pending):
    p = ptr(r, string_ref, pending)
    return lambda: show(p)

def node_flat(r, pending):
    a, b, c = pstring(r, pending), pstring(r, pending), pstring(r, pending)
    return lambda: '{%s,%s,%s}' % (a(), b(), c())

def row_data_flat(r, pending):
    comp, group = r.u32(), r.u32()
    cls = pstring(r, pending)
    keys = ptr(r, list_flat(attribute_data_flat), pending)
    values = ptr(r, list_flat(attribute_data_flat), pending)
    return lambda: '{%d,%d,%s,%s,%s}' % (comp, group, cls(), show(keys), show(values))

def component_info_flat(r, pending):
    i = r.u32()
    name, pragma, desc = pstring(r, pending), pstring(r, pending), pstring(r, pending)
    exact = r.u8()
    return lambda: '{%d,%s,%s,%s,%d}' % (i, name(), pragma(), desc(), exact)

def group_info_flat(r, pending):
    i = r.u32()
    name, pragma, cls, desc = pstring(r, pending), pstring(r, pending), pstring(r, pending), pstring(r, pending)
    keys = ptr(r, list_flat(u32_flat), pending)
    return lambda: '{%d,%s,%s,%s,%s,%s}' % (i, name(), pragma(), cls(), desc(), show(keys))

def enum_bool_flat(r, pending):
    v = r.u8()
    return lambda: str(v)

U32 = u32_flat
PROCS = [
    ('DmiDeliverEvent', [string_flat, U32, timestamp_flat, list_flat(row_data_flat)]),
    ('DmiComponentAdded', [component_info_flat]),
    ('DmiComponentDeleted', [U32]),
    ('DmiLanguageAdded', [U32, string_flat]),
    ('DmiLanguageDeleted', [U32, string_flat]),
    ('DmiGroupAdded', [U32, group_info_flat]),
    ('DmiGroupDeleted', [U32, U32]),
    ('DmiSubscriptionNotice', [enum_bool_flat, row_data_flat]),
]

status = int(sys.argv[1], 0) if len(sys.argv) > 1 else 0

def decode(opnum, stub):
    name, params = PROCS[opnum]
    r = Reader(stub)
    out = [name, str(r.u32())]
    for read in [node_flat] + params:
        pending = []
        text = read(r, pending)
        resolve(r, pending)
        out.append(text())
    if r.o != len(stub):
        raise Bad('trailing bytes')
    return ' '.join(out)

class Fault(Exception):
    pass

def callback(opnum):
    def serve(stub):
        try:
            line = decode(opnum, stub)
        except Exception:
            print('bad ' + PROCS[opnum][0], flush=True)
            raise Fault()
        print(line, flush=True)
        return struct.pack('<L', status)
    return serve

server = DCERPCServer()
server.addCallbacks(IF, '', {i: callback(i) for i in range(len(PROCS))})
print('ready %d' % server.getListenPort(), flush=True)
server.run()
