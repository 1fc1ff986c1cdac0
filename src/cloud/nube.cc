#include "cloud/nube.h"

Nube::Nube(Contexto& ctx) : ctx_(ctx), httpClient(OpcionesHttp{}) {}
