# An independent client of Kestrin's remote server with Windows NT
# authentication: impacket's DCE RPC over ncacn_ip_tcp with set_credentials
# and set_auth_level, requests built with the classes of dmi_wire.py.
#
#   impacket_ntlm_session.py PORT USER PASSWORD LEVEL [ntlmv1]
#
# Binds the management interface at LEVEL as USER (with NTLMv1 responses
# when asked), registers and, once registered, lists the components, reads
# component 1 group 1 attribute 3, sets component 1 group 2 attribute 2 to
# 303 and unregisters. One line a step: "register STATUS", "list STATUS",
# "get STATUS", "set STATUS", "unregister STATUS"; "refused: WHY" when the
# bind or a call is refused. Exit status 0 when the lines were printed.
import os
import struct
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', 'dmirpc'))
sys.path.insert(0, os.path.join(here, '..', '..', 'platform', 'rpc'))
from dmi_requests import *
from ntlm_peer import connect_ntlm
from impacket import ntlm
from impacket.dcerpc.v5.ndr import NULL


def session(port, user, password, level):
    dce = connect_ntlm(port, user, password, level, MGMT_IF)
    stub = call(dce, 0, Register())
    h, st = struct.unpack_from('<LL', stub)
    print('register %d' % st, flush=True)
    if st != 0:
        return
    req = ListComponents()
    req['h'] = h; req['mode'] = 1; req['maxCount'] = 0; req['getPragma'] = 0; req['getDescription'] = 0
    req['compId'] = 0
    print('list %d' % status_of(call(dce, 5, req)), flush=True)
    req = GetAttribute()
    req['h'] = h; req['compId'] = 1; req['groupId'] = 1; req['attribId'] = 3; req['keyList'] = NULL
    print('get %d' % status_of(call(dce, 19, req)), flush=True)
    req = SetAttribute(5)  # an integer
    req['h'] = h; req['compId'] = 1; req['groupId'] = 2; req['attribId'] = 2; req['keyList'] = NULL
    req['setMode'] = 0; req['value'] = data_union(5, 303)
    print('set %d' % status_of(call(dce, 20, req)), flush=True)
    req = Handle()
    req['h'] = h
    print('unregister %d' % status_of(call(dce, 1, req)), flush=True)
    dce.disconnect()


if len(sys.argv) not in (5, 6) or (len(sys.argv) == 6 and sys.argv[5] != 'ntlmv1'):
    print('usage: impacket_ntlm_session.py PORT USER PASSWORD LEVEL [ntlmv1]')
    sys.exit(2)
if len(sys.argv) == 6:
    ntlm.USE_NTLMv2 = False
try:
    session(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]))
except Exception as e:  # impacket raises many kinds; the kind is the answer
    print('refused: %s' % str(e).replace('\n', ' '), flush=True)
