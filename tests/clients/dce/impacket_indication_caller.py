# An independent caller of the indication interface
# (12f1bec0-5c1c-11cf-9a4b-00aa0034b922 v2.0), as a remote server's senders
# call a subscriber: its requests are built with the impacket classes of
# dmi_wire.py, written from the interface's wire rules (every procedure: u32
# handle, the sender DmiNodeAddress inline, then the indication's
# arguments; the answer a u32 status).
#
#   impacket_indication_caller.py tcp:PORT|unix:PATH all
#       calls the 8 procedures in order, each with handle 100 + opnum, the
#       sender below and its records; prints "sent OPNUM HEX" (the stub)
#       before the call and "answer OPNUM STATUS" or "fault OPNUM CODE";
#   ... one OPNUM   one call of that procedure, as in "all";
#   ... hostile     malformed stubs, each printed "fault NAME" when the
#                   listener answers it with a fault, else "answer NAME S".
# Exit status 0 unless the connection could not be made.
import os
import struct
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dmirpc'))
from dmi_wire import *
from impacket.dcerpc.v5.ndr import NDRCALL, NDRULONG, NULL
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import uuidtup_to_bin

INDICATION_IF = uuidtup_to_bin(('12f1bec0-5c1c-11cf-9a4b-00aa0034b922', '2.0'))
TS = b'20261216061500.000000+060   '
EVENT_TS = b'20261216070809.123456-300   '
SENDER = (b'10.1.2.3[4321]\x00', b'DCE\x00', b'ncacn_ip_tcp\x00')


def connect(where):
    return dce_connect(where, INDICATION_IF)


def ps(data):
    if data is None:
        return NULL
    p = PSTRING()
    set_string(p.fields['Data'], data)
    return p


def string(data):
    s = STRING()
    set_string(s, data)
    return s


def node(address, rpc, protseq):
    n = NODEADDRESS()
    n['address'] = ps(address)
    n['rpc'] = ps(rpc)
    n['transport'] = ps(protseq)
    return n


def timestamp(data):
    t = TIMESTAMP()
    t['Data'] = data
    return t


def value(id_, tag, v):
    d = ATTRIBUTEDATA(tag)()
    d['id'] = id_
    d['data'] = data_union(tag, v)
    if tag == 11:
        d['data'].fields['arm'].fields['Data']['Data'] = v
    return d


# Value lists whose elements have different arms: impacket writes each
# element with its own class; the array's class only gives the alignment.
VALUES, PVALUES = attribute_values_class(1)
ROW = ROWDATA(1, 1)
ROWS, _ = LIST(ROW, 'ROWS')


def values(items):
    p = PVALUES()
    fill_list(p.fields['Data'], [value(*i) for i in items])
    return p


def row(comp, group, klass, keys, vals):
    r = ROW()
    r['compId'] = comp
    r['groupId'] = group
    r['className'] = ps(klass)
    r['keyList'] = values(keys) if keys else NULL
    r['values'] = values(vals)
    return r


# Every value type: counter, counter64, gauge, integer, integer64, octet
# string, display string, date.
ROW1 = (7, 2, b'DMTF|Test Table|001\x00', [(1, 5, -3)],
        [(1, 1, 4000000000), (2, 2, 2 ** 40 + 5), (3, 3, 7), (4, 5, -12)])
ROW2 = (7, 2, None, [(1, 8, b'key two\x00')],
        [(5, 6, -(2 ** 40)), (6, 7, b'\x00\x01\xff'), (7, 8, b'text\x00'), (8, 11, TS)])


def procedure(*fields):
    return type('P', (NDRCALL,), {'structure': (('h', NDRULONG), ('sender', NODEADDRESS)) + fields})


DeliverEvent = procedure(('language', STRING), ('compId', NDRULONG), ('timestamp', TIMESTAMP), ('rows', ROWS))
ComponentAdded = procedure(('info', COMPONENTINFO))
ComponentDeleted = procedure(('compId', NDRULONG))
Language = procedure(('compId', NDRULONG), ('language', STRING))
GroupAdded = procedure(('compId', NDRULONG), ('info', GROUPINFO))
GroupDeleted = procedure(('compId', NDRULONG), ('groupId', NDRULONG))
SubscriptionNotice = procedure(('expired', BOOL8), ('row', ROW))


def request(opnum):
    if opnum == 0:
        r = DeliverEvent()
        r['language'] = string(b'en|US|iso8859-1\x00')
        r['compId'] = 7
        r['timestamp'] = timestamp(EVENT_TS)
        fill_list(r['rows'], [row(*ROW1), row(*ROW2)])
    elif opnum == 1:
        r = ComponentAdded()
        c = r['info']
        c['id'] = 9
        c['name'] = ps(b'Added Component\x00')
        c['pragma'] = ps(None)
        c['description'] = ps(b'from the test\x00')
        c['exactLanguage'] = 1
    elif opnum == 2:
        r = ComponentDeleted()
        r['compId'] = 9
    elif opnum in (3, 4):
        r = Language()
        r['compId'] = 9
        r['language'] = string(b'fr|CA|iso8859-1\x00')
    elif opnum == 5:
        r = GroupAdded()
        r['compId'] = 9
        g = r['info']
        g['id'] = 4
        g['name'] = ps(b'Keyed Group\x00')
        g['pragma'] = ps(b'SNMP:1.2.3\x00')
        g['className'] = ps(b'DMTF|Keyed|002\x00')
        g['description'] = ps(None)
        k = PATTRIBUTEIDS()
        fill_list(k.fields['Data'], [1, 3])
        g['keyList'] = k
    elif opnum == 6:
        r = GroupDeleted()
        r['compId'] = 9
        r['groupId'] = 4
    else:
        r = SubscriptionNotice()
        r['expired'] = 1
        r['row'] = row(1, 8, b'DMTF|SP Indication Subscription|001\x00', [(1, 8, b'key\x00')],
                       [(2, 11, TS), (3, 1, 5)])
    r['h'] = 100 + opnum
    r['sender'] = node(*SENDER)
    return r


def send(dce, opnum, stub):
    try:
        dce.call(opnum, stub)
        return 'answer', struct.unpack('<L', dce.recv()[-4:])[0]
    except DCERPCException as e:
        return 'fault', e.get_error_code()


def call_one(dce, opnum):
    IDS.reset()
    stub = request(opnum).getData()
    print('sent %d %s' % (opnum, stub.hex()), flush=True)
    kind, code = send(dce, opnum, stub)
    print('%s %d %d' % (kind, opnum, code), flush=True)


def hostile(where):
    H = struct.pack('<L', 5)
    N = struct.pack('<LLL', 0, 0, 0)  # a sender of three null strings
    stubs = [
        ('empty stub', 2, b''),
        ('truncated sender', 2, H + b'\x00\x00'),
        ('missing compId', 2, H + N),
        ('string count beyond the stub', 3, H + N + struct.pack('<L', 1) + struct.pack('<LL', 4, 0x20000)
         + struct.pack('<L', 0x7FFFFFFF) + b'ab'),
        ('conformance unequal to size', 3, H + N + struct.pack('<L', 1) + struct.pack('<LL', 3, 0x20000)
         + struct.pack('<L', 2) + b'ab'),
        ('size with a null body', 3, H + N + struct.pack('<L', 1) + struct.pack('<LL', 3, 0)),
        ('row list count beyond the stub', 0, H + N + struct.pack('<LL', 0, 0) + struct.pack('<L', 7) + TS
         + struct.pack('<LL', 0x10000000, 0x20000) + struct.pack('<L', 0x10000000)),
        ('opnum 8', 8, H + N),
    ]
    dce = connect(where)
    for name, opnum, stub in stubs:
        try:
            kind, code = send(dce, opnum, stub)
        except Exception as e:  # a closed connection refuses it too
            kind, code = 'fault', 0
            dce = connect(where)
        print('%s %s%s' % (kind, name, '' if kind == 'fault' else ' %d' % code), flush=True)


where, mode = sys.argv[1], sys.argv[2]
if mode == 'hostile':
    hostile(where)
else:
    d = connect(where)
    for op in (range(8) if mode == 'all' else [int(sys.argv[3])]):
        call_one(d, op)
    d.disconnect()
