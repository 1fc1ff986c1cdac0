// El ciclo con la nube, la consulta de estado y la publicación de las impresoras.
#include "banco.h"

namespace {

using banco::Banco;
using banco::json;

class Ciclo : public Banco {};

TEST_F(Ciclo, SinImpresorasNoListaNiPublica) {
  nube.olvidarPeticiones();
  taller().tick();
  EXPECT_EQ(
      nube.contar([](const sim::PeticionNube& p) { return p.ruta.rfind("/rest/v1/", 0) == 0; }), 0);
  EXPECT_EQ(taller().cloudErr(), "");
  // Sin impresoras la recuperación no se da por hecha: se intenta de nuevo.
  EXPECT_FALSE(taller().retomado());
}

TEST_F(Ciclo, SinUsuarioSoloConsultaLasImpresoras) {
  sim::Impresora& s = agregarKlipper("imp-1", "Impresora 1");
  s.imprimir("pieza.gcode");
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.session->user.reset();
  }
  nube.olvidarPeticiones();
  taller().tick();
  EXPECT_EQ(taller().copiaLive("imp-1").St.Estado, "imprimiendo");
  EXPECT_EQ(nube.peticiones().size(), 0u);
}

TEST_F(Ciclo, PublicaLaFilaDeCadaImpresora) {
  sim::Impresora& s = agregarKlipper("imp-1", "Impresora 1");
  s.temperaturas(210, 60);
  s.imprimir("pieza.gcode");
  // La foto automática queda en curso mientras se publica: aún sin hora ni error.
  std::atomic<bool> soltar{false};
  taller().camara = [&](const Printer&) {
    ayuda::esperarQue([&] { return soltar.load(); });
    return Resultado<std::string>::fallo("sin cámara");
  };
  taller().tick();
  soltar = true;
  EXPECT_EQ(taller().cloudErr(), "");
  auto fila = nube.fila("impresoras", "imp-1");
  ASSERT_TRUE(fila);
  EXPECT_EQ((*fila)["user_id"], usuario.id);
  EXPECT_EQ((*fila)["nombre"], "Impresora 1");
  EXPECT_EQ((*fila)["tipo"], "klipper");
  EXPECT_TRUE((*fila)["visto"].is_string());
  const json& e = (*fila)["estado"];
  EXPECT_EQ(e["estado"], "imprimiendo");
  EXPECT_TRUE(e["progreso"].is_number());
  EXPECT_TRUE(e["restante"].is_number());
  EXPECT_EQ(e["archivo"], "pieza.gcode");
  EXPECT_EQ(e["boquilla"], 210);
  EXPECT_EQ(e["cama_t"], 60);
  EXPECT_EQ(e["cama"], "libre");
  EXPECT_TRUE(e["error_conexion"].is_null());
  EXPECT_TRUE(e["trabajo"].is_null());
  EXPECT_EQ(e["puente"], "compu-del-taller");
  EXPECT_EQ(e["version"], "2.7.0");
  EXPECT_TRUE(e["foto_t"].is_null());
  EXPECT_TRUE(e["foto_err"].is_null());
}

TEST_F(Ciclo, FirmaYReglaDeCincoSegundos) {
  sim::Impresora& s = agregarKlipper("imp-1", "Impresora 1");
  s.imprimir("pieza.gcode");
  s.pausar();  // el progreso queda quieto
  auto publicaciones = [&] { return contarRest("POST", "impresoras"); };
  struct Paso {
    double progreso;
    int ms;  // tiempo desde el paso anterior
    bool publica;
  };
  const Paso pasos[] = {
      {0.412, 0, true},      // la primera vez siempre
      {0.414, 1000, false},  // 41 → 41 dentro de 5 s
      {0.416, 1000, true},   // 41 → 42
      {0.416, 3000, false},  // igual, dentro de 5 s
      {0.416, 2001, true},   // igual, pero pasaron más de 5 s
      {0.424, 1000, false}, {0.426, 1000, true},
  };
  for (const Paso& p : pasos) {
    SCOPED_TRACE(p.progreso);
    s.fijarProgreso(p.progreso);
    adelantar(std::chrono::milliseconds(p.ms));
    int antes = publicaciones();
    taller().tick();
    EXPECT_EQ(publicaciones() - antes, p.publica ? 1 : 0);
  }
}

TEST_F(Ciclo, LaCamaOcupadaNoRecibeTrabajo) {
  agregarKlipper("imp-1", "Impresora 1");
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.camas["imp-1"] = "ocupada";
  }
  trabajo("t1", "imp-1", "pendiente");
  taller().tick();
  EXPECT_TRUE(taller().retomado());
  taller().esperarTareas();
  EXPECT_TRUE(despachados().empty());

  // Con la cama libre, el mismo trabajo sale en el ciclo siguiente.
  taller().setCama("imp-1", *taller().live("imp-1"), "libre");
  taller().tick();
  taller().esperarTareas();
  EXPECT_EQ(despachados(), std::vector<std::string>{"imp-1:t1"});
}

TEST_F(Ciclo, DeDosPendientesSaleSoloElMasViejo) {
  agregarKlipper("imp-1", "Impresora 1");
  agregarKlipper("imp-2", "Impresora 2");
  trabajo("nuevo", "imp-1", "pendiente", json::object(), "2024-05-01T10:05:00+00:00");
  trabajo("viejo", "imp-1", "pendiente", json::object(), "2024-05-01T10:00:00+00:00");
  trabajo("otro", "imp-3", "pendiente");
  taller().tick();
  taller().esperarTareas();
  EXPECT_EQ(despachados(), std::vector<std::string>{"imp-1:viejo"});
}

TEST_F(Ciclo, NoSeDespachaAOcupadaNiConTrabajoNiImprimiendo) {
  sim::Impresora& s1 = agregarKlipper("imp-1", "Impresora 1");
  agregarKlipper("imp-2", "Impresora 2");
  agregarKlipper("imp-3", "Impresora 3");
  s1.imprimir("otra.gcode");
  {
    std::shared_ptr<Live> l = taller().live("imp-2");
    std::lock_guard<std::mutex> g(taller().liveMu);
    l->Busy = true;
  }
  {
    std::shared_ptr<Live> l = taller().live("imp-3");
    std::lock_guard<std::mutex> g(taller().liveMu);
    l->Job = Job();
    l->Job->ID = "previo";
    l->Job->Sent = reloj.load();
  }
  for (const char* imp : {"imp-1", "imp-2", "imp-3"})
    trabajo(std::string("t-") + imp, imp, "pendiente");
  taller().tick();
  taller().esperarTareas();
  EXPECT_TRUE(despachados().empty());
}

TEST_F(Ciclo, BusySeLimpiaAlTerminarElEnvio) {
  agregarKlipper("imp-1", "Impresora 1");
  trabajo("t1", "imp-1", "pendiente");
  std::atomic<bool> vioBusy{false};
  taller().despachar = [&](const Printer&, const json&, std::shared_ptr<Live> l) {
    std::lock_guard<std::mutex> g(taller().liveMu);
    vioBusy = l->Busy;
  };
  taller().tick();
  taller().esperarTareas();
  EXPECT_TRUE(vioBusy);
  EXPECT_FALSE(taller().copiaLive("imp-1").Busy);
}

TEST_F(Ciclo, UnaSolaCotizacionALaVez) {
  agregarKlipper("imp-1", "Impresora 1");
  trabajo("c1", "imp-1", "por_laminar");
  std::mutex mu;
  std::condition_variable cv;
  bool soltar = false;
  std::atomic<int> cotizadas{0};
  taller().cotizar = [&](const Printer& p, const json& fila) {
    EXPECT_EQ(p.id, "imp-1");
    EXPECT_EQ(fila["id"], "c1");
    ++cotizadas;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return soltar; });
  };
  taller().tick();
  ASSERT_TRUE(ayuda::esperarQue([&] { return cotizadas == 1; }));
  nube.olvidarPeticiones();
  taller().tick();  // la primera sigue: no se lista otra
  EXPECT_EQ(nube.contar([](const sim::PeticionNube& p) {
    return p.consulta.find("por_laminar") != std::string::npos;
  }),
            0);
  {
    std::lock_guard<std::mutex> l(mu);
    soltar = true;
  }
  cv.notify_all();
  taller().esperarTareas();
  taller().tick();  // la fila sigue "por_laminar" (el cotizador de prueba no la toca)
  EXPECT_TRUE(ayuda::esperarQue([&] { return cotizadas == 2; }));
}

TEST_F(Ciclo, FallaAlListarComandosDejaElErrorYNoPublica) {
  agregarKlipper("imp-1", "Impresora 1");
  sim::Falla f;
  f.metodo = "GET";
  f.ruta = "comandos";
  f.status = 500;
  f.cuerpo = R"({"message":"La base de datos no responde"})";
  nube.agregarFalla(f);
  taller().tick();
  EXPECT_EQ(taller().cloudErr(), "La base de datos no responde");
  EXPECT_TRUE(banco::enRegistro("Cuenta: La base de datos no responde"));
  EXPECT_EQ(contarRest("POST", "impresoras"), 0);
  EXPECT_EQ(contarRest("GET", "trabajos"), 1);  // solo la recuperación

  // El ciclo siguiente sale bien y borra el error.
  taller().tick();
  EXPECT_EQ(taller().cloudErr(), "");
  EXPECT_EQ(contarRest("POST", "impresoras"), 1);
}

TEST_F(Ciclo, SinNubeAlArrancarNoSeTomaNingunTrabajo) {
  agregarKlipper("imp-1", "Impresora 1");
  trabajo("t1", "imp-1", "pendiente");
  sim::Falla f;
  f.metodo = "GET";
  f.ruta = "estado=in";
  f.status = 503;
  nube.agregarFalla(f);
  taller().tick();
  taller().esperarTareas();
  EXPECT_FALSE(taller().retomado());
  EXPECT_TRUE(despachados().empty());
  taller().tick();
  taller().esperarTareas();
  EXPECT_TRUE(taller().retomado());
  EXPECT_EQ(despachados(), std::vector<std::string>{"imp-1:t1"});
}

// Las mudas siguen consultándose en el fondo: el ciclo no las espera, no se les manda una segunda
// consulta mientras la primera no termina, pasado su límite se ven desconectadas, y la respuesta
// que llega tarde la publica un ciclo siguiente.
TEST_F(Ciclo, UnaImpresoraQueNoContestaNoDemoraALasDemas) {
  sim::Impresora& buena = agregarKlipper("imp-1", "Impresora 1");
  buena.imprimir("pieza.gcode");
  for (const char* id : {"imp-2", "imp-3", "imp-4"})
    agregarKlipper(id, std::string("Muda ") + id).colgar(true);
  taller().limites.estado = std::chrono::milliseconds(400);
  taller().limites.esperaCiclo = std::chrono::milliseconds(300);
  auto consultas = [&](int i) {
    int n = 0;
    for (const sim::Recibida& r : impresoras[i]->recibidas())
      n += r.ruta.find("/printer/objects/query") == 0;
    return n;
  };

  auto t0 = std::chrono::steady_clock::now();
  taller().tick();
  // Sin esperar a las mudas: su driver recién se rinde a los 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(taller().copiaLive("imp-1").St.Estado, "imprimiendo");
  EXPECT_EQ(taller().copiaLive("imp-3").Err, "");

  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  taller().tick();
  Live muda = taller().copiaLive("imp-3");
  EXPECT_EQ(muda.St.Estado, "desconectada");
  EXPECT_EQ(muda.Err, "Muda imp-3 tardó demasiado");
  EXPECT_GE(consultas(0), 2);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(consultas(i), 1) << "dos consultas a la vez a una muda";

  impresoras[2]->imprimir("tarde.gcode");
  for (auto& s : impresoras) s->colgar(false);
  ayuda::esperarQue([&] { return taller().copiaLive("imp-3").St.Estado == "imprimiendo"; });
  EXPECT_EQ(taller().copiaLive("imp-3").Err, "");
}

TEST_F(Ciclo, UnaConsultaFallidaReemplazaTodoElEstado) {
  sim::Impresora& s = agregarKlipper("imp-1", "Impresora 1");
  s.temperaturas(200, 55);
  s.imprimir("pieza.gcode");
  s.fijarProgreso(0.5);
  taller().tick();
  Live antes = taller().copiaLive("imp-1");
  EXPECT_TRUE(antes.St.Boquilla);
  EXPECT_GT(antes.St.Progreso, 0.4);
  s.rechazar(true);
  taller().tick();
  Live despues = taller().copiaLive("imp-1");
  EXPECT_EQ(despues.St.Estado, "desconectada");
  EXPECT_FALSE(despues.St.Boquilla);
  EXPECT_FALSE(despues.St.Cama);
  EXPECT_EQ(despues.St.Archivo, "");
  EXPECT_EQ(despues.St.Progreso, 0);
  EXPECT_FALSE(despues.Err.empty());
  s.rechazar(false);
  taller().tick();
  EXPECT_EQ(taller().copiaLive("imp-1").Err, "");
}

TEST_F(Ciclo, ElPrimerRegistroVivoTomaLaCamaGuardada) {
  {
    std::lock_guard<std::mutex> l(puente->ctx.cfgMu);
    puente->ctx.cfg.camas["imp-9"] = "ocupada";
    puente->ctx.cfg.camas["imp-8"] = "";
  }
  Live l9 = taller().copiaLive("imp-9");
  EXPECT_EQ(l9.Cama, "ocupada");
  EXPECT_EQ(l9.St.Estado, "desconectada");
  EXPECT_EQ(taller().copiaLive("imp-8").Cama, "libre");
  EXPECT_EQ(taller().copiaLive("nadie").Cama, "libre");
}

}  // namespace
