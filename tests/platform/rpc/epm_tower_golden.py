# Golden tower bytes from impacket's epm floor structures: each line
# "name hex". The towers are built here from the floor descriptions
# (interface, NDR transfer syntax, protocol, port or endpoint, host).
import socket
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
from impacket.dcerpc.v5 import epm
from impacket.uuid import string_to_bin

NDR = ('8a885d04-1ceb-11c9-9fe8-08002b104860', 2, 0)

def syntax_floors(iface):
    i = epm.EPMRPCInterface()
    i['InterfaceUUID'] = string_to_bin(iface[0])
    i['MajorVersion'] = iface[1]
    i['MinorVersion'] = iface[2]
    d = epm.EPMRPCDataRepresentation()
    d['DataRepUuid'] = string_to_bin(NDR[0])
    d['MajorVersion'] = NDR[1]
    d['MinorVersion'] = NDR[2]
    return i.getData() + d.getData()

def tower(floors, data):
    t = epm.EPMTower()
    t['NumberOfFloors'] = floors
    t['Floors'] = data
    return t.getData()

def tcp(iface, port, addr):
    p = epm.EPMProtocolIdentifier()
    p['ProtIdentifier'] = epm.FLOOR_RPCV5_IDENTIFIER
    a = epm.EPMPortAddr()
    a['IpPort'] = port
    h = epm.EPMHostAddr()
    h['Ip4addr'] = socket.inet_aton(addr)
    return tower(5, syntax_floors(iface) + p.getData() + a.getData() + h.getData())

def local(iface, name):
    p = epm.EPMProtocolIdentifier()
    p['ProtIdentifier'] = epm.FLOOR_MSNP_IDENTIFIER  # the local RPC protocol
    e = epm.EPMPipeName()
    e['PipeIdentifier'] = 0x10  # local endpoint name
    e['PipeName'] = name.encode() + b'\x00'
    return tower(4, syntax_floors(iface) + p.getData() + e.getData())

IFACE = ('6a2f1c30-9b4e-4d7a-8c11-3e5f70a9b2d4', 3, 1)
print('tcp', tcp(IFACE, 49153, '192.168.17.5').hex())
print('tcp_map_query', tcp(('e1af8308-5d1f-11c9-91a4-08002b14a0fa', 3, 0), 0, '0.0.0.0').hex())
print('local', local(IFACE, 'dmi-service_1.x').hex())
