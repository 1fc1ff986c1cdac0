#!/usr/bin/env python3
"""Lee un ZIP con zipfile (un lector que no es libzip) y describe cada entrada en JSON: los campos de
cabecera, el MD5 de sus datos comprimidos tal como están guardados y el MD5 de su contenido."""
import hashlib
import json
import struct
import sys
import zipfile


def describir(ruta):
    with open(ruta, "rb") as f:
        crudo = f.read()
    z = zipfile.ZipFile(ruta)
    entradas = []
    for i in z.infolist():
        off = i.header_offset
        (_, _, _, _, _, _, _, _, _, n, m) = struct.unpack("<IHHHHHIIIHH", crudo[off:off + 30])
        inicio = off + 30 + n + m
        entradas.append({
            "nombre": i.filename,
            "metodo": i.compress_type,
            "fecha": list(i.date_time),
            "comentario": i.comment.hex(),
            "extra": i.extra.hex(),
            "extraLocal": crudo[off + 30 + n:inicio].hex(),
            "atributos": i.external_attr,
            "sistema": i.create_system,
            "crc": i.CRC,
            "comprimido": hashlib.md5(crudo[inicio:inicio + i.compress_size]).hexdigest(),
            "contenido": hashlib.md5(z.read(i)).hexdigest(),  # read() también revisa el CRC
        })
    return {"entradas": entradas, "malas": z.testzip()}


print(json.dumps(describir(sys.argv[1])))
