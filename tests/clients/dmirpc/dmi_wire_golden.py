# Golden NDR bytes of the DMI 2.0 records, one line "name hex" each, from
# impacket's NDR classes (dmi_wire.py). Each record is the one parameter of
# a message; the values are those of dmirpc_wire_test.cc's cases.
import os
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dmi_wire import *
from impacket.dcerpc.v5.ndr import NDRCALL, NDRULONG

TS = b'20261216031500.123456+060\x00\x00\x00'

def emit(name, cls, value):
    class C(NDRCALL):
        structure = (('v', cls),)
    c = C()
    c['v'] = value
    IDS.reset()
    print(name, c.getData().hex())

def string(data):
    s = STRING()
    set_string(s, data)
    return s

def pstring(ptr, data):
    if data is None:
        null(ptr)
    else:
        set_string(ptr.fields['Data'] if 'Data' in ptr.fields else ptr, data)

emit('string', STRING, string(b'abc\x00'))
emit('string_empty', STRING, string(b''))
emit('octets', STRING, string(b'\x01\x02\x03'))
t = TIMESTAMP(); t['Data'] = TS
emit('timestamp', TIMESTAMP, t)

for tag, value, name in [(1, 7, 'union_counter'), (2, 0x0102030405060708, 'union_counter64'),
                         (3, 9, 'union_gauge'), (5, -2, 'union_integer'), (6, -3, 'union_integer64'),
                         (7, b'xy', 'union_octets'), (8, b'hi\x00', 'union_string')]:
    emit(name, DATAUNION(tag), data_union(tag, value))
u = DATAUNION(11)(); u['tag'] = 11; u['pad'] = b'\x00' * 6; u.fields['arm'].fields['Data']['Data'] = TS
emit('union_date', DATAUNION(11), u)

emit('attribute_data', ATTRIBUTEDATA(1), attribute_data(5, 1, 7))

vals, _ = attribute_values_class(8)
v = vals(); fill_list(v, [attribute_data(1, 8, b'k\x00'), attribute_data(2, 8, b'')])
emit('attribute_values', vals, v)

ids = ATTRIBUTEIDS(); fill_list(ids, [3, 4])
emit('attribute_ids', ATTRIBUTEIDS, ids)

ft = FILETYPELIST(); fill_list(ft, [1, 6])
emit('file_types', FILETYPELIST, ft)

sl = STRINGLIST()
p1 = PSTRING(); set_string(p1['Data'] if False else p1.fields['Data'], b'en\x00')
p2 = NULL
p3 = PSTRING(); set_string(p3.fields['Data'], b'de\x00')
fill_list(sl, [p1, p2, p3])
emit('string_list', STRINGLIST, sl)

def ps(data):
    p = PSTRING()
    if data is None:
        return NULL
    set_string(p.fields['Data'], data)
    return p

c = COMPONENTINFO(); c['id'] = 1; c['name'] = ps(b'c1\x00'); c['pragma'] = ps(None)
c['description'] = ps(b'd\x00'); c['exactLanguage'] = 1
cl = COMPONENTLIST(); fill_list(cl, [c])
emit('component_list', COMPONENTLIST, cl)

cn = CLASSNAMEINFO(); cn['id'] = 2; cn['className'] = ps(b'DMTF|x|1\x00')
cnl = CLASSNAMELIST(); fill_list(cnl, [cn])
emit('class_name_list', CLASSNAMELIST, cnl)

g = GROUPINFO(); g['id'] = 2; g['name'] = ps(b'g\x00'); g['pragma'] = ps(None); g['className'] = ps(b'cls\x00')
g['description'] = ps(None)
k = PATTRIBUTEIDS(); fill_list(k.fields['Data'], [1]); g['keyList'] = k
gl = GROUPLIST(); fill_list(gl, [g])
emit('group_list', GROUPLIST, gl)

e1 = ENUMINFO(); e1['name'] = ps(b'e1\x00'); e1['value'] = 1
e2 = ENUMINFO(); e2['name'] = ps(b'e2\x00'); e2['value'] = -1
a = ATTRIBUTEINFO(); a['id'] = 1; a['name'] = ps(b'a\x00'); a['pragma'] = ps(None); a['description'] = ps(None)
a['storage'] = 0; a['access'] = 1; a['type'] = 2; a['maxSize'] = 0
el = PENUMLIST(); fill_list(el.fields['Data'], [e1, e2]); a['enumList'] = el
al = ATTRIBUTELIST(); fill_list(al, [a])
emit('attribute_list', ATTRIBUTELIST, al)

f = FILEDATAINFO(); f['fileType'] = 3; f['fileData'] = ps(b'MIF')
fl = FILEDATALIST(); fill_list(fl, [f])
emit('file_data_list', FILEDATALIST, fl)

RR = ROWREQUEST(1)
rr = RR(); rr['compId'] = 1; rr['groupId'] = 2; rr['requestMode'] = 1; rr['keyList'] = NULL
rids = PATTRIBUTEIDS(); fill_list(rids.fields['Data'], [1, 2]); rr['ids'] = rids
_, PRRL = LIST(RR, 'RRLIST')
rrl = PRRL.referent[0][1](); fill_list(rrl, [rr])
emit('multi_row_request', PRRL.referent[0][1], rrl)

RD = ROWDATA(1, 8)
rd = RD(); rd['compId'] = 1; rd['groupId'] = 2; rd['className'] = ps(b'c\x00')
_, pk = attribute_values_class(1); _, pv = attribute_values_class(8)
kl = pk(); fill_list(kl.fields['Data'], [attribute_data(1, 1, 5)]); rd['keyList'] = kl
vl = pv(); fill_list(vl.fields['Data'], [attribute_data(2, 8, b'v\x00')]); rd['values'] = vl
_, PRDL = LIST(RD, 'RDLIST')
rdl = PRDL.referent[0][1](); fill_list(rdl, [rd])
emit('multi_row_data', PRDL.referent[0][1], rdl)

n = NODEADDRESS(); n['address'] = ps(b'host[1025]\x00'); n['rpc'] = ps(b'DCE\x00'); n['transport'] = ps(b'ncacn_ip_tcp\x00')
emit('node_address', NODEADDRESS, n)
