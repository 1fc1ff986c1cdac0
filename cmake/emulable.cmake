# En una compilación cruzada cuyas pruebas corren bajo un emulador (armhf con qemu-user), un
# programa que otro proceso lanza (el puente, los pares simulados, el laminador de mentira) no
# arranca solo: sin binfmt_misc el núcleo no sabe correr un ELF de ARM. El binario queda como
# <nombre>.arm y <nombre> pasa a ser un guion que lo corre con el emulador, así las pruebas y
# scripts/demo lo lanzan igual que en la compu de desarrollo.
function(quobel_emulable destino)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT QUOBEL_TESTS)
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulador)
  set_target_properties(${destino} PROPERTIES OUTPUT_NAME ${destino}.arm)
  file(GENERATE OUTPUT $<TARGET_FILE_DIR:${destino}>/${destino}
       CONTENT "#!/bin/sh\nexec ${emulador} \"$<TARGET_FILE:${destino}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                        WORLD_EXECUTE)
endfunction()
