# An independent client of the RPC runtime's test server over ncacn_ip_tcp:
# argv[1] is the server's port. Prints one line per check; exit status 0
# when all passed.
import os
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_types import STR, PSTR
from impacket.dcerpc.v5 import transport, mgmt
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.dcerpc.v5.ndr import NDRCALL, NDRSTRUCT, NDRPOINTER, NDRUniConformantArray, NDRULONG
from impacket.uuid import uuidtup_to_bin

TEST_IF = uuidtup_to_bin(('3f1c6a52-8b0e-4d2a-9c71-5e2f4b8d1a07', '1.0'))
UNKNOWN_IF = uuidtup_to_bin(('0badf00d-0000-4000-8000-000000000001', '1.0'))

class Echo(NDRCALL):
    opnum = 0
    structure = (('s', STR),)

class EchoResponse(NDRCALL):
    structure = (('out', PSTR), ('result', NDRULONG))

class Blob(NDRCALL):
    opnum = 1
    structure = (('n', NDRULONG),)

class BlobResponse(NDRCALL):
    structure = (('out', PSTR), ('result', NDRULONG))

class Unknown(NDRCALL):
    opnum = 40
    structure = ()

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

port = int(sys.argv[1])

dce = connect(port)
dce.bind(TEST_IF)
# Fragments of 1432 bytes: 24 bytes of request header and 1408 of stub.
dce.set_max_fragment_size(1408)
text = bytes((i * 7) % 256 for i in range(6000))
req = Echo()
req['s']['size'] = len(text)
req['s']['body'] = text
resp = dce.request(req, checkError=False)
check('echo through fragmented request', resp['result'] == len(text) and b''.join(resp['out']['body']) == text)

req = Blob()
req['n'] = 20000
resp = dce.request(req, checkError=False)
body = b''.join(resp['out']['body'])
check('response larger than one fragment', resp['result'] == 20000 and body == bytes(i % 251 for i in range(20000)))

try:
    dce.request(Unknown(), checkError=False)
    check('unknown opnum faults', False)
except DCERPCException as e:
    # impacket names the fault's DCE status in the message.
    check('unknown opnum faults', 'nca_s_op_rng_error' in str(e))

dce.disconnect()

# impacket's habit: bind, then a helper binds again on the same connection.
# The second bind is refused with a bind_nak (reason 0), not a closed
# connection, and the first binding still serves.
dce = connect(port)
dce.bind(TEST_IF)
try:
    dce.bind(mgmt.MSRPC_UUID_MGMT)
    check('a second bind gets bind_nak', False)
except DCERPCException as e:
    check('a second bind gets bind_nak', str(e) == 'Bind context rejected: reason_not_specified')
req = Echo()
req['s']['size'] = 5
req['s']['body'] = b'again'
resp = dce.request(req, checkError=False)
check('the first binding serves after a second bind', resp['result'] == 5 and b''.join(resp['out']['body']) == b'again')
dce.disconnect()

dce = connect(port)
try:
    dce.bind(UNKNOWN_IF)
    check('unknown interface refused at bind', False)
except DCERPCException as e:
    # A bind_nak, not a bind_ack with a rejected context.
    check('unknown interface refused at bind', str(e).startswith('Bind context rejected:'))
dce.disconnect()

dce = connect(port)
dce.bind(mgmt.MSRPC_UUID_MGMT)
resp = mgmt.hinq_if_ids(dce)
ids = [bytes(x['Uuid']) + bytes(x['VersMajor'].to_bytes(2, 'little')) + bytes(x['VersMinor'].to_bytes(2, 'little'))
       for x in resp['if_id_vector']['if_id']]
check('mgmt inq_if_ids lists the test interface', TEST_IF in ids)
resp = mgmt.his_server_listening(dce)
check('mgmt is_server_listening', resp['status'] == 0)
try:
    mgmt.hstop_server_listening(dce)
    check('mgmt stop_server_listening refused', False)
except DCERPCException as e:
    check('mgmt stop_server_listening refused', e.get_error_code() == 5)
dce.disconnect()

sys.exit(1 if failures else 0)
