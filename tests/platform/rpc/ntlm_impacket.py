# An independent client with Windows NT authentication against the RPC
# runtime's test server over ncacn_ip_tcp. argv: port, then one check:
#   call USER PASSWORD LEVEL TEXT     bind at LEVEL, Echo(TEXT); prints "ok N" or "refused: ..."
#   ntlmv1 USER PASSWORD              the same at level 6 with NTLMv1 responses
#   flip USER PASSWORD                level 6: one good Echo, then one whose sealed stub has a byte flipped
#   replay USER PASSWORD LEVEL        one good Echo, then the same request PDU sent again
#   slow USER PASSWORD LEVEL TEXT MS  as "call", waiting MS ms between the bind_ack and rpc_auth_3
# Exit status 0 when the line was printed.
import os
import sys
import time
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_types import STR, PSTR
from ntlm_peer import connect_ntlm
from impacket import ntlm
from impacket.dcerpc.v5 import rpcrt
from impacket.dcerpc.v5.ndr import NDRCALL, NDRULONG
from impacket.uuid import uuidtup_to_bin

TEST_IF = uuidtup_to_bin(('3f1c6a52-8b0e-4d2a-9c71-5e2f4b8d1a07', '1.0'))


class Echo(NDRCALL):
    opnum = 0
    structure = (('s', STR),)


class EchoResponse(NDRCALL):
    structure = (('out', PSTR), ('result', NDRULONG))


def connect(port, user, password, level):
    return connect_ntlm(port, user, password, level, TEST_IF)


def echo(dce, text):
    req = Echo()
    req['s']['size'] = len(text)
    req['s']['body'] = text
    resp = dce.request(req, checkError=False)
    body = b''.join(resp['out']['body'])
    return resp['result'], body


def attempt(fn):
    try:
        print(fn())
    except Exception as e:  # impacket raises many kinds; the kind is the answer
        print('refused: %s' % str(e).replace('\n', ' '))


port = int(sys.argv[1])
mode = sys.argv[2]
user, password = sys.argv[3], sys.argv[4]

if mode == 'call':
    level, text = int(sys.argv[5]), sys.argv[6].encode()

    def run():
        dce = connect(port, user, password, level)
        n, body = echo(dce, text)
        return 'ok %d %s' % (n, 'same' if body == text else 'different')
    attempt(run)
elif mode == 'slow':
    level, text, pause = int(sys.argv[5]), sys.argv[6].encode(), int(sys.argv[7]) / 1000.0

    def pause_auth3(t):
        raw_send = t.send
        sends = [0]

        def slow(data, forceWriteAndx=0, forceRecv=0):
            sends[0] += 1
            if sends[0] == 2:  # rpc_auth_3, after the bind_ack was read
                time.sleep(pause)
            return raw_send(data, forceWriteAndx=forceWriteAndx, forceRecv=forceRecv)
        t.send = slow

    def run():
        dce = connect_ntlm(port, user, password, level, TEST_IF, pause_auth3)
        n, body = echo(dce, text)
        return 'ok %d %s' % (n, 'same' if body == text else 'different')
    attempt(run)
elif mode == 'ntlmv1':
    ntlm.USE_NTLMv2 = False
    attempt(lambda: 'ok %d' % echo(connect(port, user, password, 6), b'v1')[0])
elif mode in ('flip', 'replay'):
    level = 6 if mode == 'flip' else int(sys.argv[5])
    dce = connect(port, user, password, level)
    sent = []
    raw_send = dce._transport.send

    def keep(data, forceWriteAndx=0, forceRecv=0):
        sent.append(data)
        return raw_send(data, forceWriteAndx=forceWriteAndx, forceRecv=forceRecv)
    dce._transport.send = keep
    n, _ = echo(dce, b'first')
    print('first %d' % n)
    if mode == 'flip':
        def flipped(data, forceWriteAndx=0, forceRecv=0):
            data = bytearray(data)
            data[26] ^= 0x01  # a byte of the sealed stub
            return raw_send(bytes(data), forceWriteAndx=forceWriteAndx, forceRecv=forceRecv)
        dce._transport.send = flipped
        attempt(lambda: 'ok %d' % echo(dce, b'second')[0])
    else:
        def again():
            import struct
            raw_send(sent[-1])
            answer = dce._transport.recv()
            if len(answer) >= 28 and answer[2] == rpcrt.MSRPC_FAULT:
                status = struct.unpack('<L', answer[24:28])[0]
                try:
                    more = dce._transport.recv()
                    closed = not more
                except Exception:
                    closed = True
                raise Exception('fault 0x%x%s' % (status, ', closed' if closed else ', still open'))
            return 'answered %d bytes' % len(answer)
        attempt(again)
else:
    print('usage')
    sys.exit(2)
