# An independent client of the endpoint mapper daemon over ncacn_ip_tcp
# (impacket's epm module):
#   epm_impacket.py MAPPER_PORT IFACE_UUID present SERVER_PORT LOCAL_ENDPOINT
#   epm_impacket.py MAPPER_PORT IFACE_UUID gone|unmapped
# "present": the interface's bindings are listed (TCP at SERVER_PORT and
# ncalrpc at LOCAL_ENDPOINT), a lookup by interface lists only them,
# hept_map resolves SERVER_PORT, and inserts and deletes over TCP are
# refused. "gone": neither lookup nor map finds the interface; "unmapped":
# map does not.
# Prints one line per check; exit status 0 when all passed.
import socket
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
from impacket.dcerpc.v5 import transport, epm
from impacket.dcerpc.v5.ndr import NDRCALL, NDRUniConformantArray, NDRULONG
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import uuidtup_to_bin, string_to_bin

EPT_S_NOT_REGISTERED = 0x16c9a0d6
ACCESS_DENIED = 5

failures = 0

def check(name, ok):
    global failures
    print(('PASS ' if ok else 'FAIL ') + name)
    if not ok:
        failures += 1

def connect(port):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    dce = t.get_dce_rpc()
    dce.connect()
    return dce

def binding_of(entry):
    return epm.PrintStringBinding(entry['tower']['Floors'])

def iface_of(entry):
    return entry['tower']['Floors'][0]['InterfaceUUID']

class EntryArray(NDRUniConformantArray):
    item = epm.ept_entry_t

class ept_insert(NDRCALL):
    opnum = 0
    structure = (('num_ents', NDRULONG), ('entries', EntryArray), ('replace', NDRULONG))

class ept_insertResponse(NDRCALL):
    structure = (('status', NDRULONG),)

class ept_delete(NDRCALL):
    opnum = 1
    structure = (('num_ents', NDRULONG), ('entries', EntryArray))

class ept_deleteResponse(NDRCALL):
    structure = (('status', NDRULONG),)

def not_registered(call):
    try:
        return call() in (None, [])
    except DCERPCException as e:
        return e.get_error_code() == EPT_S_NOT_REGISTERED

mapper_port = int(sys.argv[1])
iface = sys.argv[2]
mode = sys.argv[3]
iface_bin = string_to_bin(iface)
iface_id = uuidtup_to_bin((iface, '1.0'))

# impacket sends the version of ifId as 0.0: the filter is by UUID alone.
def lookup_by_if():
    return epm.hept_lookup(None, inquiry_type=epm.RPC_C_EP_MATCH_BY_IF, ifId=iface_id,
                           vers_option=epm.RPC_C_VERS_ALL, dce=connect(mapper_port))

def map_tcp():
    return epm.hept_map('127.0.0.1', iface_id, protocol='ncacn_ip_tcp', dce=connect(mapper_port))

# The tower of the server's TCP binding, built by impacket's classes.
def tcp_tower(port):
    interface = epm.EPMRPCInterface()
    interface['InterfaceUUID'] = iface_bin
    interface['MajorVersion'] = 1
    interface['MinorVersion'] = 0
    ndr = uuidtup_to_bin(('8a885d04-1ceb-11c9-9fe8-08002b104860', '2.0'))
    data_rep = epm.EPMRPCDataRepresentation()
    data_rep['DataRepUuid'] = ndr[:16]
    data_rep['MajorVersion'] = 2
    data_rep['MinorVersion'] = 0
    prot = epm.EPMProtocolIdentifier()
    prot['ProtIdentifier'] = epm.FLOOR_RPCV5_IDENTIFIER
    port_addr = epm.EPMPortAddr()
    port_addr['IpPort'] = port
    host = epm.EPMHostAddr()
    host['Ip4addr'] = socket.inet_aton('127.0.0.1')
    tower = epm.EPMTower()
    tower['NumberOfFloors'] = 5
    tower['Floors'] = (interface.getData() + data_rep.getData() + prot.getData() + port_addr.getData() +
                       host.getData())
    return tower

if mode == 'present':
    server_port = int(sys.argv[4])
    local_endpoint = sys.argv[5]
    everything = epm.hept_lookup(None, dce=connect(mapper_port))
    ours = [binding_of(e) for e in everything if iface_of(e) == iface_bin]
    check('lookup lists the TCP binding', 'ncacn_ip_tcp:127.0.0.1[%d]' % server_port in ours)
    check('lookup lists the ncalrpc binding', 'ncalrpc:[%s]' % local_endpoint in ours)
    filtered = lookup_by_if()
    check('lookup by interface lists only it', len(filtered) == len(ours) and
          all(iface_of(e) == iface_bin for e in filtered))
    check('map resolves the server port', map_tcp() == 'ncacn_ip_tcp:127.0.0.1[%d]' % server_port)

    entry = epm.ept_entry_t()
    entry['object'] = b'\x00' * 16
    tower = tcp_tower(server_port).getData()
    entry['tower']['tower_length'] = len(tower)
    entry['tower']['tower_octet_string'] = tower
    entry['annotation'] = b'evil\x00'
    dce = connect(mapper_port)
    dce.bind(epm.MSRPC_UUID_PORTMAP)
    req = ept_insert()
    req['num_ents'] = 1
    req['entries'].append(entry)
    req['replace'] = 1
    resp = dce.request(req, checkError=False)
    check('a remote insert is refused', resp['status'] == ACCESS_DENIED)
    req = ept_delete()
    req['num_ents'] = 1
    req['entries'].append(entry)
    resp = dce.request(req, checkError=False)
    check('a remote delete is refused', resp['status'] == ACCESS_DENIED)
    check('the entry is still there', map_tcp() == 'ncacn_ip_tcp:127.0.0.1[%d]' % server_port)
elif mode == 'unmapped':
    check('map finds nothing', not_registered(map_tcp))
else:
    check('lookup by interface finds nothing', not_registered(lookup_by_if))
    check('map finds nothing', not_registered(map_tcp))

sys.exit(1 if failures else 0)
