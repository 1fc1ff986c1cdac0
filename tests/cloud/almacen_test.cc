#include <nlohmann/json.hpp>

#include "cloud/tablas.h"
#include "escena.h"

using nlohmann::json;
using namespace std::string_literals;

using Almacen = Escena;

namespace {

// Lo bajado, junto en memoria: en estas pruebas los archivos son chicos.
Resultado<std::string> bajar(Nube& n, const std::string& ruta) {
  std::string bytes;
  Error e = n.sbDownload(ruta, [&bytes](std::string_view t) {
    bytes.append(t);
    return 0;
  });
  if (!e.ok()) return Resultado<std::string>::fallo(e.error());
  return bytes;
}

}  // namespace

TEST_F(Almacen, URLDeCadaRuta) {
  const std::string base = nube.url() + "/storage/v1/object/";
  struct Caso {
    std::string ruta;
    std::string url;
  };
  const Caso casos[] = {
      {"cotizar:u1/j1/pieza uno.stl", "cotizar/u1/j1/pieza%20uno.stl"},
      {"u1/j1/Base#2.gcode", "rovuzo/u1/j1/Base%232.gcode"},
      {"u1/j1/a;b,c?d%e.3mf", "rovuzo/u1/j1/a%3Bb%2Cc%3Fd%25e.3mf"},
      {"u1/j1/$&+:=@-_.~x", "rovuzo/u1/j1/$&+:=@-_.~x"},
      {"u1/j1/Ñandú.gcode", "rovuzo/u1/j1/%C3%91and%C3%BA.gcode"},
      {"cotizar:", "cotizar/"},
      {"cotizar", "rovuzo/cotizar"},
      {"cotizar:a", "cotizar/a"},
      {"u1//x", "rovuzo/u1//x"},
      {"Cotizar:u1/x", "rovuzo/Cotizar:u1/x"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ruta);
    EXPECT_EQ(cliente->objURL(c.ruta), base + c.url);
  }
}

TEST_F(Almacen, SubirYBajar) {
  entrar();
  const std::string ruta = usuario.id + "/j1/pieza uno.gcode";
  const std::string bytes = "G28\n\0\xff binario"s;
  ASSERT_TRUE(cliente->sbUpload(ruta, bytes).ok());
  auto a = nube.archivo("rovuzo", ruta);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->bytes, bytes);
  EXPECT_EQ(a->tipo, "application/octet-stream");

  // Una segunda subida reemplaza la primera (x-upsert).
  ASSERT_TRUE(cliente->sbUpload(ruta, "otra").ok());
  EXPECT_EQ(nube.archivo("rovuzo", ruta)->bytes, "otra");
  nube.olvidarPeticiones();
  auto b = bajar(*cliente, ruta);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.valor(), "otra");

  nube.ponerArchivo("cotizar", usuario.id + "/c1/modelo.stl", "solid x");
  b = bajar(*cliente, "cotizar:" + usuario.id + "/c1/modelo.stl");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.valor(), "solid x");

  ASSERT_TRUE(cliente->sbUpload(ruta, "tres").ok());
  auto p = nube.peticiones().back();
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.cabecera("apikey"), nube.apiKey());
  EXPECT_EQ(p.cabecera("Authorization"), "Bearer " + sesion().access_token);
  EXPECT_EQ(p.cabecera("x-upsert"), "true");
  EXPECT_EQ(p.cabecera("Content-Type"), "application/octet-stream");
  EXPECT_EQ(p.cuerpo, "tres");
}

TEST_F(Almacen, SubirFoto) {
  entrar();
  nube.olvidarPeticiones();
  const std::string ruta = usuario.id + "/p 1.jpg";
  ASSERT_TRUE(cliente->sbUploadTipo("camara", ruta, "\xff\xd8jpeg", "image/jpeg").ok());
  auto a = nube.archivo("camara", ruta);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->tipo, "image/jpeg");
  EXPECT_EQ(a->cacheControl, "no-cache");
  auto p = nube.peticiones().at(0);
  EXPECT_EQ(p.ruta, "/storage/v1/object/camara/" + usuario.id + "/p%201.jpg");
  EXPECT_EQ(p.cabecera("x-upsert"), "true");
  // En este balde no hay regla de "cotizar:".
  EXPECT_FALSE(cliente->sbUploadTipo("camara", "cotizar:x", "y", "image/jpeg").ok());
  EXPECT_EQ(nube.peticiones().back().ruta, "/storage/v1/object/camara/cotizar:x");
}

TEST_F(Almacen, Rechazos) {
  entrar();
  auto b = bajar(*cliente, usuario.id + "/no/esta.gcode");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "No se pudo bajar el archivo (404)");

  const std::string largo(500, 'x');
  nube.agregarFalla({.veces = 2, .status = 500, .cuerpo = "abc" + largo});
  auto s = cliente->sbUpload(usuario.id + "/j/a.gcode", "1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No se pudo subir el archivo (500): abc" + largo.substr(0, 117));
  s = cliente->sbUploadTipo("camara", usuario.id + "/p.jpg", "1", "image/jpeg");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No se pudo subir la foto (500): abc" + largo.substr(0, 117));

  // Un 401 del almacenamiento no renueva la sesión ni se repite.
  nube.agregarFalla({.status = 401, .cuerpo = R"({"message":"jwt expired"})"});
  b = bajar(*cliente, usuario.id + "/x");
  EXPECT_EQ(b.error(), "No se pudo bajar el archivo (401)");
  EXPECT_EQ(nube.renovaciones(), 0);

  // La nube real rechaza la carpeta de otro usuario.
  s = cliente->sbUpload("otro-usuario/j/a.gcode", "1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error(),
      "No se pudo subir el archivo (403): "
      R"({"statusCode":"403","error":"Unauthorized","message":"new row violates row-level security policy"})");
}

TEST_F(Almacen, FallasDeRedSinRepetir) {
  entrar();
  nube.agregarFalla({.cortar = true});
  auto b = bajar(*cliente, usuario.id + "/x");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("No se pudo bajar el archivo: ", 0), 0u) << b.error();
  EXPECT_GT(b.error().size(), std::string("No se pudo bajar el archivo: ").size());

  nube.agregarFalla({.cortar = true});
  auto s = cliente->sbUpload(usuario.id + "/x", "1");
  EXPECT_EQ(s.error().rfind("No se pudo subir el archivo: ", 0), 0u) << s.error();

  // El límite de tiempo de la foto corta la espera.
  cliente->limiteFotoMs = 200;
  nube.agregarFalla({.demoraMs = 2000});
  s = cliente->sbUploadTipo("camara", usuario.id + "/p.jpg", "1", "image/jpeg");
  EXPECT_EQ(s.error().rfind("No se pudo subir la foto: ", 0), 0u) << s.error();

  EXPECT_EQ(recibidas("GET", "/storage/"), 1);
  EXPECT_EQ(recibidas("POST", "/storage/"), 2);
  EXPECT_TRUE(pausasHechas().empty());
}

TEST_F(Almacen, SinSesion) {
  EXPECT_EQ(bajar(*cliente, "a/b").error(),
            "Sin sesión: entra con tu cuenta en el panel del puente");
  EXPECT_EQ(cliente->sbUpload("a/b", "x").error(),
            "Sin sesión: entra con tu cuenta en el panel del puente");
  EXPECT_EQ(cliente->sbUploadTipo("camara", "a/b", "x", "image/jpeg").error(),
            "Sin sesión: entra con tu cuenta en el panel del puente");
  EXPECT_TRUE(nube.peticiones().empty());
}
