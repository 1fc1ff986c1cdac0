# Compilación cruzada para la compu del taller (ARM de 32 bits, Debian armhf).
# Usa el compilador cruzado de Debian y las bibliotecas :armhf del sistema; las pruebas corren
# bajo qemu-user. No fijar QEMU_LD_PREFIX: mezclar el cargador del compilador cruzado con la libc
# multiarch rompe los programas con hilos.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
