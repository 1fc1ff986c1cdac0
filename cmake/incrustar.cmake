# Convierte un archivo de texto en una función C++ que lo devuelve.
file(READ ${ENTRADA} contenido)
set(delim "QUOBELPAGINA")
file(WRITE ${SALIDA} "#include \"panel/pagina.h\"\n\nstd::string plantillaPagina() {\n  return R\"${delim}(")
file(APPEND ${SALIDA} "${contenido}")
file(APPEND ${SALIDA} ")${delim}\";\n}\n")
