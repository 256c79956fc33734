# An independent client of the remote server's management interface
# (892b2b90-1532-11cf-9a39-00aa0034b922 v2.0): its requests are built with
# the impacket classes of dmi_wire.py, written from the interface's wire
# rules; responses are read by hand from the same rules.
#
#   impacket_mgmt.py tcp:PORT|unix:PATH session
#       registers, reads each value type of component 1 group 2 (the test's
#       fixture), lists components, sets, asks for rows, adds a component in
#       3 request fragments, unregisters;
#   ... refused      a registration answered 523;
#   ... foreign H    registers, prints "handle N", lists with handle H and
#                    prints "foreign STATUS", then waits for a line on stdin;
#   ... hold         registers, prints "handle N", then reads attribute 1
#                    (a call the test holds) and prints "held STATUS";
#   ... hostile      registers, then sends malformed stubs of DmiSetConfig
#                    and DmiSetAttribute: each must fault;
#   ... kestrin COMP registers with a Kestrin, reads four kinds of value of
#                    the local API's fixture (installed as component COMP:
#                    group 2), sets its integer and reads it back,
#                    unregisters;
#   ... get C G A    registers, reads attribute A of group G of component C
#                    and prints "get STATUS", unregisters;
#   ... set C G A V  registers, sets integer attribute A of group G of
#                    component C to V and prints "set STATUS", unregisters;
#   ... bound-set C G A V  prints "bound" once connected, then as set;
#   impacket_mgmt.py ept MAPPER_PORT
#       prints "ept" and the protocol sequences the endpoint mapper lists for
#       the interface (ept_lookup), sorted, one line.
# Prints one line per check; exit status 0 when all passed.
import os
import socket
import struct
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'clients', 'dmirpc'))
from dmi_wire import *
from dmi_requests import *
from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.ndr import NDRCALL, NDRULONG, NULL
from impacket.uuid import uuidtup_to_bin

TS = b'20261216031500.123456+060   '

failures = 0

def check(name, ok):
    global failures
    print(('PASS ' if ok else 'FAIL ') + name, flush=True)
    if not ok:
        failures += 1

def connect(where):
    return dce_connect(where, MGMT_IF)

class ListComponentsResponse(NDRCALL):
    structure = (('reply', PCOMPONENTLIST), ('status', NDRULONG))

RR = ROWREQUEST(8)
RRLIST, _ = LIST(RR, 'RRLIST')

class GetMultiple(NDRCALL):
    structure = (('h', NDRULONG), ('request', RRLIST))

class AddComponent(NDRCALL):
    structure = (('h', NDRULONG), ('fileData', FILEDATALIST))

def register(dce):
    # (status, handle): the out handle comes before the status.
    stub = call(dce, 0, Register())
    h, st = struct.unpack_from('<LL', stub)
    return st, h

def get_value(stub):
    # *DmiDataUnion, then the status: {id; [8-aligned] tag; arm at +8}.
    if struct.unpack_from('<L', stub, 0)[0] == 0:
        return None
    tag = struct.unpack_from('<H', stub, 8)[0]
    arm = 16
    if tag in (1, 3):
        return tag, struct.unpack_from('<L', stub, arm)[0]
    if tag == 5:
        return tag, struct.unpack_from('<l', stub, arm)[0]
    if tag in (2, 6):
        return tag, struct.unpack_from('<q', stub, arm)[0]
    if tag in (7, 8):
        if struct.unpack_from('<L', stub, arm)[0] == 0:
            return tag, None
        size, body = struct.unpack_from('<LL', stub, arm + 4)
        count = struct.unpack_from('<L', stub, arm + 12)[0]
        return tag, bytes(stub[arm + 16:arm + 16 + count]) if body and count == size else 'bad'
    if tag == 11:
        return tag, bytes(stub[arm + 4:arm + 32])
    return tag, 'unknown'

def session(dce):
    st, h = register(dce)
    check('register %d %d' % (st, h), st == 0 and h != 0)
    expected = {1: (1, 7), 2: (6, -3), 3: (8, b'hello\x00'), 4: (7, b'\x01\x02'), 5: (11, TS)}
    for attr, want in expected.items():
        req = GetAttribute()
        req['h'] = h; req['compId'] = 1; req['groupId'] = 2; req['attribId'] = attr; req['keyList'] = NULL
        stub = call(dce, 19, req)
        got = get_value(stub)
        check('get attribute %d %r' % (attr, got), status_of(stub) == 0 and got == want)
    req = ListComponents()
    req['h'] = h; req['mode'] = 1; req['maxCount'] = 0; req['getPragma'] = 0; req['getDescription'] = 0
    req['compId'] = 0
    stub = call(dce, 5, req)
    resp = ListComponentsResponse(stub)
    items = resp['reply']['items']
    name = b''.join(items[0]['name']['body']) if items else b''
    check('list components', resp['status'] == 0 and resp['reply']['count'] == 1 and name == b'Widget\x00'
          and items[0].fields['pragma'].fields['ReferentID'] == 0)
    s = SetAttribute(1)
    s['h'] = h; s['compId'] = 1; s['groupId'] = 2; s['attribId'] = 1; s['keyList'] = NULL; s['setMode'] = 0
    s['value'] = data_union(1, 9)
    stub = call(dce, 20, s)
    print('set status %d' % status_of(stub), flush=True)
    g = GetMultiple()
    g['h'] = h
    rr = RR(); rr['compId'] = 1; rr['groupId'] = 2; rr['requestMode'] = 0; rr['keyList'] = NULL
    ids = PATTRIBUTEIDS(); fill_list(ids.fields['Data'], [1, 3]); rr['ids'] = ids
    fill_list(g['request'], [rr])
    stub = call(dce, 21, g)
    print('get multiple status %d' % status_of(stub), flush=True)
    check('get multiple answered', len(stub) >= 8)
    # A component of 4000 bytes of MIF text in fragments of 1432 bytes.
    dce.set_max_fragment_size(1408)
    a = AddComponent(); a['h'] = h
    f = FILEDATAINFO(); f['fileType'] = 3
    p = PSTRING(); set_string(p.fields['Data'], b'x' * 4000); f['fileData'] = p
    fill_list(a['fileData'], [f])
    stub = call(dce, 11, a)
    print('add component status %d' % status_of(stub), flush=True)
    dce.set_max_fragment_size(5840)
    h1 = Handle(); h1['h'] = h
    check('unregister', status_of(call(dce, 1, h1)) == 0)

def get_attribute(dce, h, comp, group, attr):
    req = GetAttribute()
    req['h'] = h; req['compId'] = comp; req['groupId'] = group; req['attribId'] = attr; req['keyList'] = NULL
    stub = call(dce, 19, req)
    return status_of(stub), get_value(stub)

def kestrin_session(dce, comp):
    st, h = register(dce)
    check('register %d %d' % (st, h), st == 0 and h != 0)
    # The fixture's values: counter, counter64, integer, octet string, text
    # (its terminator counted, as Kestrin keeps it) and date (25 characters
    # and three zero bytes).
    expected = {1: (1, 7), 2: (2, 70000000000), 4: (5, -4), 6: (7, b'oct'), 7: (8, b'abc\x00'),
                8: (11, b'19990101000000.000000+000\x00\x00\x00')}
    for attr, want in expected.items():
        st, got = get_attribute(dce, h, comp, 2, attr)
        check('get attribute %d %r' % (attr, got), st == 0 and got == want)
    # The integer set, read back, and set back for the next session.
    for value in (9, -4):
        s = SetAttribute(5)
        s['h'] = h; s['compId'] = comp; s['groupId'] = 2; s['attribId'] = 4; s['keyList'] = NULL
        s['setMode'] = 0; s['value'] = data_union(5, value)
        check('set integer %d' % value, status_of(call(dce, 20, s)) == 0)
        st, got = get_attribute(dce, h, comp, 2, 4)
        check('integer read back %r' % (got,), st == 0 and got == (5, value))
    h1 = Handle(); h1['h'] = h
    check('unregister', status_of(call(dce, 1, h1)) == 0)

if sys.argv[1] == 'ept':
    from impacket.dcerpc.v5 import epm
    from impacket.dcerpc.v5.rpcrt import DCERPCException
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%s]' % sys.argv[2])
    mapper = t.get_dce_rpc()
    mapper.connect()
    try:
        entries = epm.hept_lookup(None, inquiry_type=epm.RPC_C_EP_MATCH_BY_IF, ifId=MGMT_IF, dce=mapper)
    except DCERPCException:
        entries = []
    seqs = sorted(set(epm.PrintStringBinding(e['tower']['Floors']).split(':')[0] for e in entries))
    print(' '.join(['ept'] + seqs), flush=True)
    sys.exit(0)

where, mode = sys.argv[1], sys.argv[2]
dce = connect(where)
if mode == 'session':
    session(dce)
elif mode == 'kestrin':
    kestrin_session(dce, int(sys.argv[3]))
elif mode == 'get':
    st, h = register(dce)
    check('register', st == 0)
    st, _ = get_attribute(dce, h, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    print('get %d' % st, flush=True)
    h1 = Handle(); h1['h'] = h
    check('unregister', status_of(call(dce, 1, h1)) == 0)
elif mode in ('set', 'bound-set'):
    if mode == 'bound-set':
        print('bound', flush=True)
    st, h = register(dce)
    check('register', st == 0)
    s = SetAttribute(5)
    s['h'] = h; s['compId'] = int(sys.argv[3]); s['groupId'] = int(sys.argv[4]); s['attribId'] = int(sys.argv[5])
    s['keyList'] = NULL; s['setMode'] = 0; s['value'] = data_union(5, int(sys.argv[6]))
    print('set %d' % status_of(call(dce, 20, s)), flush=True)
    h1 = Handle(); h1['h'] = h
    check('unregister', status_of(call(dce, 1, h1)) == 0)
elif mode == 'refused':
    st, h = register(dce)
    check('register refused %d' % st, st == 523 and h == 0)
elif mode == 'foreign':
    st, h = register(dce)
    check('register', st == 0)
    print('handle %d' % h, flush=True)
    req = ListComponents()
    req['h'] = int(sys.argv[3]); req['mode'] = 1; req['maxCount'] = 0; req['getPragma'] = 0
    req['getDescription'] = 0; req['compId'] = 0
    print('foreign %d' % status_of(call(dce, 5, req)), flush=True)
    sys.stdin.readline()
elif mode == 'hostile':
    from impacket.dcerpc.v5.rpcrt import DCERPCException
    st, h = register(dce)
    check('register', st == 0)
    H = struct.pack('<L', h)
    ids = struct.pack('<LLL', 1, 2, 3)
    stubs = [
        ('truncated', 4, H + struct.pack('<LL', 3, 0x20000)),
        ('conformance beyond the stub', 4, H + struct.pack('<LLL', 3, 0x20000, 0xFFFF) + b'ab'),
        ('conformance unequal to size', 4, H + struct.pack('<LLL', 3, 0x20000, 2) + b'ab'),
        ('size with a null body', 4, H + struct.pack('<LL', 3, 0)),
        ('union tag 4', 20, H + ids + struct.pack('<L', 0) + struct.pack('<Hxx', 0) + struct.pack('<HxxxxxxL', 4, 7)),
        ('union tag 0x8000', 20, H + ids + struct.pack('<L', 0) + struct.pack('<Hxx', 0) + struct.pack('<HxxxxxxL', 0x8000, 7)),
        ('set mode 0x8000', 20, H + ids + struct.pack('<L', 0) + struct.pack('<Hxx', 0x8000) + struct.pack('<HxxxxxxL', 1, 7)),
        # keyList {count 1, array id A}, its element's string arm naming A again.
        ('id reused at another type', 20, H + ids + struct.pack('<LLL', 0x20000, 1, 0x20004) + struct.pack('<L', 1)
         + b'\0' * 4 + struct.pack('<LxxxxHxxxxxxL', 5, 8, 0x20004) + struct.pack('<Hxx', 0)
         + struct.pack('<HxxxxxxL', 1, 7)),
    ]
    for name, opnum, stub in stubs:
        try:
            dce.call(opnum, stub)
            dce.recv()
            check('%s faults' % name, False)
        except DCERPCException:
            check('%s faults' % name, True)
        except Exception as e:  # a closed connection refuses it too
            check('%s refused (%s)' % (name, type(e).__name__), True)
            dce = connect(where)
            st, h = register(dce)
            H = struct.pack('<L', h)
elif mode == 'hold':
    st, h = register(dce)
    print('handle %d' % h, flush=True)
    req = GetAttribute()
    req['h'] = h; req['compId'] = 1; req['groupId'] = 2; req['attribId'] = 1; req['keyList'] = NULL
    print('held %d' % status_of(call(dce, 19, req)), flush=True)
dce.disconnect()
sys.exit(1 if failures else 0)
