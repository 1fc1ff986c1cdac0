// panel/pagina.h: la plantilla de la página del panel, un recurso de texto propio (pagina.html)
// que la compilación incrusta. Lleva las marcas {{WEB}} y {{VERSION}}.
#pragma once

#include <string>

std::string plantillaPagina();
