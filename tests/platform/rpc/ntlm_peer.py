# The independent peer's side of Windows NT authentication: an impacket
# DCE RPC connection over ncacn_ip_tcp at 127.0.0.1 with set_credentials
# and set_auth_level, bound to an interface.
from impacket.dcerpc.v5 import transport, rpcrt


def connect_ntlm(port, user, password, level, iface, before_bind=None):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    t.set_credentials(user, password, '')
    dce = t.get_dce_rpc()
    dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
    dce.set_auth_level(level)
    dce.connect()
    if before_bind is not None:
        before_bind(t)  # the transport, before the bind goes out
    dce.bind(iface)
    return dce
