// Envío de un trabajo a su impresora, contra la nube, una Klipper y el OrcaSlicer simulados.
// Las Bambu todavía no tienen driver: una de mentira recibe lo que se le sube.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ayuda/carpeta.h"
#include "ayuda/entorno.h"
#include "ayuda/memoria.h"
#include "cloud/nube.h"
#include "core/archivos.h"
#include "core/log.h"
#include "core/util.h"
#include "eject/expulsion.h"
#include "eject/zip_prueba.h"
#include "loop/taller.h"
#include "sim/impresoras/impresoras.h"
#include "sim/nube/nube_sim.h"
#include "slicing/metadatos.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every fixture path below is built on this root, which comes from the QUOBEL_FUENTES macro at
// compile time.
const std::string kFixtures = QUOBEL_FUENTES "/tests/datos/fixtures";
const std::string kProyectoBambu = "bambustudio-01.07.07.89_x1c-4-colour.gcode.3mf";
const std::string kPerfiles = kFixtures + "/orca-profiles";
// The simulated slicer is set as cfg.orca.exe in SetUp; ElModeloTemporalEsPrivadoYSeBorra wraps it
// in a shell script instead.
const std::string kSimOrca = QUOBEL_COMPILADO "/sim/quobel-sim-orca";

// Head and tail are joined into one string, so the summary blocks at both ends are present. The
// tests compare metadata from fileInfo on this same string with what dispatch stored.
std::string gcodeOrca() {
  const std::string base =
      kFixtures + "/gcode-headers/orcaslicer-2.3.1-alpha_ender3-generic_lightning";
  return ayuda::leerArchivo(base + ".head.gcode") + ayuda::leerArchivo(base + ".tail.gcode");
}

// The text is a little over 4000 bytes. The tests send it under .stl names, which makes dispatch
// slice it before uploading.
const std::string kSTL = "solid pieza\n" + std::string(4000, 'v') + "\nendsolid pieza\n";

// Cuántas líneas del registro contienen el texto.
int lineasCon(const std::string& texto) {
  // Matching is by substring, so a prefix such as "Bambu Sabida: aviso" counts every line that
  // contains it. The tests mostly expect exactly 1, so a message logged twice fails them.
  int n = 0;
  for (const std::string& l : logLineas())
    if (l.find(texto) != std::string::npos) ++n;
  return n;
}

// Una Bambu de mentira: guarda lo que se le sube.
class BambuFalsa : public Driver {
 public:
  void Close() override {}
  Error Cmd(const std::string&) override { return Error::bien(); }
  Error Gcode(const std::string&) override { return Error::bien(); }
  // The status is always "libre", so this driver never looks busy to dispatch.
  Resultado<St> Status() override {
    St s;
    s.Estado = "libre";
    return s;
  }
  // The whole temporary file is read before the lock is taken. A failed read returns an error and
  // records nothing; a good one appends (upload name, bytes) in call order, and the tests read
  // that order with back().
  Error Upload(const std::string& nombre, const ArchivoTemporal& archivo) override {
    std::string datos;
    if (leerArchivo(archivo.ruta(), datos) != 0) return Error::fallo("no se pudo leer lo subido");
    std::lock_guard<std::mutex> l(mu_);
    subidas_.emplace_back(nombre, datos);
    return Error::bien();
  }
  // Returns a copy taken under the lock, so the test can inspect it while uploads keep arriving.
  std::vector<std::pair<std::string, std::string>> subidas() {
    std::lock_guard<std::mutex> l(mu_);
    return subidas_;
  }

 private:
  // Guards subidas_ between Upload and subidas, which can run on different threads.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> subidas_;
};

class Despacho : public ::testing::Test {
 protected:
  static constexpr const char* kCorreo = "taller@ejemplo.com";
  static constexpr const char* kClave = "clave-de-prueba";

  // Order matters here. The cloud sim must be running before its url and key go into Ajustes.
  // tmpDir must exist before any temporary file is made. Login runs last, with the client already
  // built.
  void SetUp() override {
    ASSERT_TRUE(nube.iniciar());
    usuario = nube.crearUsuario(kCorreo, kClave);
    ASSERT_TRUE(klipper.start());
    Ajustes aj = ajustesCon(carpeta.ruta());
    aj.sbURL = nube.url();
    aj.sbKey = nube.apiKey();
    ctx = std::make_unique<Contexto>(aj);
    crearCarpeta(aj.tmpDir);
    cliente = std::make_unique<Nube>(*ctx);
    // Every printer of type "bambu" gets the same shared BambuFalsa, so its uploads pile up across
    // cases in one test. Every other type gets a real driver from crearDriver.
    conexiones = std::make_unique<Conexiones>([this](const Printer& p) -> std::shared_ptr<Driver> {
      if (p.tipo == "bambu") return bambu;
      return crearDriver(p);
    });
    taller = std::make_unique<Taller>(*ctx, *cliente, *conexiones);
    ASSERT_TRUE(cliente->sbLogin(kCorreo, kClave).ok());

    // voron comes from the Moonraker sim with id "kl", and bambuP is filled in by hand with id
    // "bb". These ids are the keys of the profile map set below.
    voron = klipper.impresora("kl", "Voron D");
    bambuP.id = "bb";
    bambuP.nombre = "Bambu D";
    bambuP.tipo = "bambu";
    bambuP.host = "127.0.0.1";
    // The lock is held until SetUp returns, covering all the cfg.orca writes.
    std::lock_guard<std::mutex> l(ctx->cfgMu);
    ctx->cfg.orca.exe = kSimOrca;
    // emplace creates the optional map before it is indexed. The "Sin perfiles" case removes the
    // "kl" entry to trigger its error.
    ctx->cfg.orca.perfiles.emplace();
    (*ctx->cfg.orca.perfiles)["kl"] = {
        {"maquina", kPerfiles + "/user/2938475610/machine/Voron 2.4 350 0.4 nozzle - Bay 3.json"},
        {"proceso", kPerfiles + "/profiles/Voron/process/0.20mm Standard @Voron.json"},
        {"filamento",
         kPerfiles + "/profiles/OrcaFilamentLibrary/filament/Generic PLA @System.json"}};
    (*ctx->cfg.orca.perfiles)["bb"] = {
        {"maquina", kPerfiles + "/profiles/BBL/machine/Bambu Lab A1 0.4 nozzle.json"},
        {"proceso", kPerfiles + "/user/2938475610/process/0.20mm Standard @BBL A1 - 4 walls.json"},
        {"filamento",
         kPerfiles + "/user/2938475610/filament/Bambu PLA Basic @BBL A1 - Workshop Red.json"}};
  }

  // Objects are released in the reverse order of construction, so taller goes before the client
  // and connections it was built from. The sims stop last. ctx is left to the fixture's own
  // destruction.
  void TearDown() override {
    taller.reset();
    conexiones.reset();
    cliente.reset();
    klipper.stop();
    nube.detener();
  }

  // Guarda el archivo en la nube y la fila "pendiente"; devuelve la fila como la lee el ciclo.
  json pendiente(const std::string& id, const std::string& impresora, const std::string& nombre,
                 const std::string& archivo, const std::string& bytes,
                 json datos = json::object()) {
    // The storage path is user id / job id / file name in bucket "rovuzo". The tests rebuild this
    // same folder to find the sliced copy.
    const std::string ruta = usuario.id + "/" + id + "/" + archivo;
    nube.ponerArchivo("rovuzo", ruta, bytes);
    // The returned json is exactly what was inserted. Its "archivo" field holds the storage path,
    // not the bare file name.
    json f = {
        {"id", id},        {"user_id", usuario.id}, {"impresora_id", impresora}, {"nombre", nombre},
        {"archivo", ruta}, {"estado", "pendiente"}, {"datos", std::move(datos)}};
    nube.insertar("trabajos", f, usuario.id);
    return f;
  }

  // The tests read the row and the sims right after this returns. They rely on sendJob having
  // finished its whole run by then.
  std::shared_ptr<Live> enviar(const Printer& p, const json& f) {
    auto l = std::make_shared<Live>();
    taller->sendJob(p, f, l);
    return l;
  }

  json fila(const std::string& id) {
    auto f = nube.fila("trabajos", id);
    return f ? *f : json();
  }

  // Los estados que el envío escribió en la fila, en orden.
  std::vector<std::string> estadosEscritos() {
    // Only PATCH bodies sent to /rest/v1/trabajos that parse to an object with "estado" are kept,
    // in request order. parse with exceptions off yields a discarded value for a bad body, and
    // is_object drops it. Progress-only patches are skipped as well.
    std::vector<std::string> r;
    for (const sim::PeticionNube& p : nube.peticiones()) {
      if (p.metodo != "PATCH" || p.ruta != "/rest/v1/trabajos") continue;
      json c = json::parse(p.cuerpo, nullptr, false);
      if (c.is_object() && c.contains("estado")) r.push_back(c["estado"]);
    }
    return r;
  }

  // The tests expect an empty list after each send, so any temporary file left behind by dispatch
  // fails them.
  std::vector<std::string> restosEnTmp() { return ayuda::listar(ctx->aj.tmpDir); }

  // Reads Job under taller->liveMu, the same mutex taller uses for Live, and returns a copy.
  std::optional<Job> trabajoDe(const std::shared_ptr<Live>& l) {
    std::lock_guard<std::mutex> g(taller->liveMu);
    return l->Job;
  }

  // Members are built in declaration order, so carpeta exists before SetUp calls carpeta.ruta().
  // It is also destroyed after ctx and the rest.
  ayuda::CarpetaTemporal carpeta;
  ayuda::VariableTemporal orcaDatos{"QUOBEL_ORCA_DATA", kPerfiles};
  ayuda::VariableTemporal orcaSistema{"QUOBEL_ORCA_SYS", kPerfiles + "/profiles"};
  sim::NubeSim nube;
  sim::Usuario usuario;
  sim::Moonraker klipper;
  // Created with the fixture, before SetUp captures it in the connection factory.
  std::shared_ptr<BambuFalsa> bambu = std::make_shared<BambuFalsa>();
  std::unique_ptr<Contexto> ctx;
  std::unique_ptr<Nube> cliente;
  std::unique_ptr<Conexiones> conexiones;
  std::unique_ptr<Taller> taller;
  Printer voron;
  Printer bambuP;
};

TEST_F(Despacho, ReclamoVacioTerminaSinRastro) {
  // La web lo canceló entre la lectura del ciclo y el reclamo.
  json f = pendiente("t1", "kl", "Pieza", "pieza.gcode", gcodeOrca());
  // The row is already "cancelado" when the claim runs, so the claim's filter on
  // estado=eq.pendiente matches no row.
  nube.cambiar("trabajos", "id=eq.t1", json{{"estado", "cancelado"}});
  // A name used nowhere else, so a count of 0 log lines proves this send logged nothing for the
  // printer.
  voron.nombre = "Voron Callada";
  // Requests made during setup are dropped, so the counts below cover only the send. Expected: one
  // PATCH (the failed claim) and no GET, meaning no download was tried.
  nube.olvidarPeticiones();

  auto l = enviar(voron, f);

  EXPECT_EQ(fila("t1")["estado"], "cancelado");
  EXPECT_TRUE(fila("t1")["error"].is_null());
  EXPECT_EQ(nube.contar([](const sim::PeticionNube& p) { return p.metodo == "PATCH"; }), 1);
  EXPECT_EQ(nube.contar([](const sim::PeticionNube& p) { return p.metodo == "GET"; }), 0);
  EXPECT_TRUE(klipper.archivos().empty());
  EXPECT_FALSE(trabajoDe(l));
  EXPECT_EQ(lineasCon("Voron Callada"), 0);
}

TEST_F(Despacho, GcodeConExpulsionQuedaImprimiendoConSuTrabajo) {
  Expulsa e;
  e.activo = true;
  // The value 3 shows up later as datos["expulsa"] and as "enfría 3 min" in the log.
  e.min = 3;
  e.gcode = "G1 Z150 F600\nG1 Y0 F1500";
  voron.expulsa = e;
  json f =
      pendiente("t1", "kl", "Llavero azul", "llavero.gcode", gcodeOrca(), {{"pedido", "ped-7"}});
  nube.olvidarPeticiones();
  // Taken before sending, it gives a lower bound for job->Sent.
  const int64_t antes = ctx->nowMs();

  auto l = enviar(voron, f);

  // El bloque puesto mientras baja da el mismo archivo que ponerlo en el archivo ya bajado.
  std::string esperado;
  {
    // The reference is made by running conExpulsion on an already complete local copy. The upload
    // must match it byte for byte.
    Resultado<ArchivoTemporal> a = ArchivoTemporal::crear(carpeta / "ref", ".gcode");
    ASSERT_TRUE(a.ok());
    ayuda::escribirArchivo(a.valor().ruta(), gcodeOrca());
    ConExpulsion ex = conExpulsion("x.gcode", a.valor(), voron, carpeta / "ref");
    ASSERT_TRUE(ex.added);
    esperado = ayuda::leerArchivo(ex.archivo.ruta());
  }
  auto subidos = klipper.archivos();
  // The upload name comes from the job name with the space turned into "_". The extension comes
  // from the stored file.
  ASSERT_EQ(subidos.count("Llavero_azul.gcode"), 1u);
  // EXPECT_TRUE on == keeps a mismatch from printing both files.
  EXPECT_TRUE(subidos["Llavero_azul.gcode"] == esperado);
  EXPECT_EQ(klipper.fase(), sim::Fase::imprimiendo);

  json r = fila("t1");
  EXPECT_EQ(r["estado"], "imprimiendo");
  EXPECT_EQ(r["progreso"], 0);
  EXPECT_TRUE(r["actualizado"].is_string());
  const json& d = r["datos"];
  EXPECT_EQ(d["pedido"], "ped-7");
  // 2h 35m 11s is 2 + 2111/3600 ≈ 2.586 hours, which clears 2.5.
  EXPECT_GT(d["horas"].get<double>(), 2.5);  // 2h 35m 11s del archivo
  // Every key fileInfo reads from the file must be copied into datos unchanged.
  const json meta = fileInfo("x.gcode", gcodeOrca());
  for (const auto& [k, v] : meta.items()) EXPECT_EQ(d[k], v) << k;
  EXPECT_EQ(d["tipos"], json::array({"PLA"}));
  EXPECT_EQ(d["expulsa"], 3);
  EXPECT_EQ(d["impresora"], "Voron D");
  EXPECT_TRUE(d["inicio"].is_string());
  EXPECT_FALSE(d.contains("laminado_por"));
  // Sin laminar no pasa por "laminando".
  EXPECT_EQ(estadosEscritos(), (std::vector<std::string>{"enviando", "enviando", "imprimiendo"}));
  // After olvidarPeticiones, the first request is the claim. It patches only when both the id and
  // "pendiente" match, and asks for the row back, so an empty answer means the row had changed.
  auto reclamo = nube.peticiones().front();
  EXPECT_EQ(reclamo.consulta, "id=eq.t1&estado=eq.pendiente");
  EXPECT_EQ(reclamo.cabecera("prefer"), "return=representation");

  // A newly sent job has not been seen, is not cancelled, and has no last update or state yet.
  auto job = trabajoDe(l);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID, "t1");
  EXPECT_EQ(job->Nombre, "Llavero azul");
  EXPECT_EQ(job->Datos, d);  // ya con inicio e impresora
  EXPECT_GE(job->Sent, antes);
  EXPECT_FALSE(job->Seen);
  EXPECT_FALSE(job->Cancel);
  EXPECT_EQ(job->LastUp, 0);
  EXPECT_EQ(job->LastSt, "");

  EXPECT_EQ(lineasCon("Voron D: bajando \"Llavero azul\""), 1);
  EXPECT_EQ(lineasCon("Voron D: al terminar enfría 3 min y expulsa la pieza"), 1);
  // The fixture is small, so its size in MB, printed with one decimal, shows as 0.0.
  EXPECT_EQ(lineasCon("Voron D: enviando Llavero_azul.gcode (0.0 MB)"), 1);
  EXPECT_EQ(lineasCon("Voron D: imprimiendo \"Llavero azul\""), 1);
}

TEST_F(Despacho, NombreYLaminadoSegunArchivoEImpresora) {
  const std::string con3mf =
      ayuda::leerArchivo(kFixtures + "/gcode-3mf/bambustudio-01.07.07.89_x1c-4-colour.gcode.3mf");
  ASSERT_FALSE(con3mf.empty());
  const std::string sin3mf = prueba::armarZip(
      {{"3D/3dmodel.model", "<model unit=\"millimeter\"/>"}, {"[Content_Types].xml", "<Types/>"}});
  struct Caso {
    bool bambu;
    std::string nombre, archivo, bytes, enviado;
    bool lamina;
  };
  // The cases below show the rules. .stl (either case) and a 3MF without G-code are sliced: to
  // .gcode, or to .gcode.3mf for the bambu type. A 3MF that holds G-code, a ".gcode.3mf" that is
  // not even a zip, and an .obj are all uploaded unsliced. The job name loses its extension, and
  // an empty name becomes "pieza".
  const Caso casos[] = {
      {false, "Soporte.stl", "soporte.STL", kSTL, "Soporte.gcode", true},
      {true, "Soporte.stl", "soporte.stl", kSTL, "Soporte.gcode.3mf", true},
      {false, "Caja.3mf", "caja.3mf", sin3mf, "Caja.gcode", true},  // proyecto sin G-code
      {false, "Base", "base.3mf", con3mf, "Base.3mf", false},
      {false, "Base", "base.gcode", gcodeOrca(), "Base.gcode", false},
      {false, "Llave", "llave.gcode.3mf", "no es un zip", "Llave.3mf", false},
      {false, "Modelo", "modelo.obj", "o Modelo\nv 0 0 0\n", "Modelo.gcode", false},
      {false, "", "sin-nombre.gcode", gcodeOrca(), "pieza.gcode", false},
  };
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre + " / " + c.archivo + (c.bambu ? " (Bambu)" : ""));
    const std::string id = "t" + std::to_string(++n);
    // Each case needs an idle printer; otherwise it would still be printing from the previous
    // case.
    klipper.fijarFase(sim::Fase::libre);
    nube.olvidarPeticiones();
    const Printer& p = c.bambu ? bambuP : voron;
    // Ids t1, t2… keep each case's row and storage folder apart.
    json f = pendiente(id, p.id, c.nombre, c.archivo, c.bytes);

    auto l = enviar(p, f);

    std::string subido;
    if (c.bambu) {
      auto s = bambu->subidas();
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(s.back().first, c.enviado);
      subido = s.back().second;
    } else {
      auto a = klipper.archivos();
      ASSERT_EQ(a.count(c.enviado), 1u);
      subido = a[c.enviado];
    }
    json r = fila(id);
    EXPECT_EQ(r["estado"], "imprimiendo") << r.dump();
    EXPECT_TRUE(trabajoDe(l));
    const auto estados = estadosEscritos();
    // "laminando" is written exactly once when a case is sliced, and never otherwise.
    EXPECT_EQ(std::count(estados.begin(), estados.end(), "laminando"), c.lamina ? 1 : 0);
    if (c.lamina) {
      EXPECT_EQ(r["datos"]["laminado_por"], "orca");
      // The sliced copy is saved in the source's folder under the name that was uploaded. Its
      // bytes must equal the upload.
      const std::string copia = usuario.id + "/" + id + "/" + c.enviado;
      EXPECT_EQ(r["datos"]["archivo_laminado"], copia);
      auto guardado = nube.archivo("rovuzo", copia);
      ASSERT_TRUE(guardado);
      EXPECT_EQ(guardado->bytes, subido);
      EXPECT_GT(r["datos"]["horas"].get<double>(), 0);
      // "PK" is the zip signature of the 3MF for the bambu type; the G-code for the other printer
      // begins with a "; " comment.
      EXPECT_EQ(subido.substr(0, 2), c.bambu ? "PK" : "; ");
    } else {
      EXPECT_FALSE(r["datos"].contains("laminado_por"));
      // Files that are not sliced go up byte for byte.
      EXPECT_EQ(subido, c.bytes);
    }
    EXPECT_EQ(restosEnTmp(), std::vector<std::string>{});
  }
}

TEST_F(Despacho, AvisoDeBambuConGcodeSuelto) {
  bambuP.nombre = "Bambu Aviso";
  enviar(bambuP, pendiente("t1", "bb", "Base", "base.gcode", gcodeOrca()));
  EXPECT_EQ(lineasCon("Bambu Aviso: aviso: para Bambu es mejor mandar el .gcode.3mf de Orca"), 1);
  EXPECT_EQ(fila("t1")["estado"], "imprimiendo");

  bambuP.nombre = "Bambu Sabida";
  bambuP.gcodeOk = true;
  // gcodeOk turns off the warning for loose G-code. Both sends land in the one shared fake, hence
  // 2 uploads.
  enviar(bambuP, pendiente("t2", "bb", "Base", "base.gcode", gcodeOrca()));
  EXPECT_EQ(lineasCon("Bambu Sabida: aviso"), 0);
  EXPECT_EQ(bambu->subidas().size(), 2u);
}

TEST_F(Despacho, MetadatosSoloSiFaltanHorasYGramosSalvoAlLaminar) {
  struct Caso {
    std::string archivo;
    json datos;
    json horas;   // null: sin la clave
    json gramos;  // null: sin la clave; "archivo": la lista que trae el archivo
  };
  // Case by case: a given "horas", even 0, is kept, and no "gramos" is added from the file. A
  // given "gramos" is kept, and no "horas" is added. With neither, both are read from the file.
  // When datos is not an object, it is replaced by one holding the file values. When slicing, the
  // file values replace both given ones.
  const Caso casos[] = {
      {"a.gcode", {{"horas", 0}}, 0, nullptr},
      {"a.gcode", {{"gramos", {5}}}, nullptr, {5}},
      {"a.gcode", {{"nota", "x"}}, "archivo", "archivo"},
      {"a.gcode", "no es objeto", "archivo", "archivo"},
      {"a.stl", {{"horas", 0}, {"gramos", {1}}}, "archivo", "archivo"},
  };
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.archivo + " " + c.datos.dump());
    const std::string id = "m" + std::to_string(++n);
    // Reset so every case finds the printer idle.
    klipper.fijarFase(sim::Fase::libre);
    const std::string bytes = c.archivo == "a.stl" ? kSTL : gcodeOrca();
    enviar(voron, pendiente(id, "kl", "Pieza", c.archivo, bytes, c.datos));
    const json d = fila(id)["datos"];
    ASSERT_TRUE(d.is_object());
    if (c.horas.is_null()) {
      EXPECT_FALSE(d.contains("horas"));
    } else if (c.horas == "archivo") {
      EXPECT_GT(d["horas"].get<double>(), 0);
    } else {
      EXPECT_EQ(d["horas"], c.horas);
    }
    if (c.gramos.is_null()) {
      EXPECT_FALSE(d.contains("gramos"));
    } else if (c.gramos == "archivo") {
      ASSERT_TRUE(d["gramos"].is_array());
      EXPECT_GT(d["gramos"][0].get<double>(), 0);
      // The slicing case must replace the given {1}, not keep it.
      if (c.datos.is_object() && c.datos.contains("gramos")) {
        EXPECT_NE(d["gramos"], c.datos["gramos"]);
      }
    } else {
      EXPECT_EQ(d["gramos"], c.gramos);
    }
    if (c.datos.is_object() && c.datos.contains("nota")) {
      EXPECT_EQ(d["nota"], "x");
    }
  }
}

TEST_F(Despacho, CadaFalloDejaLaFilaEnErrorSinTrabajoNiRestos) {
  struct Caso {
    std::string nombre;
    std::function<json()> preparar;  // devuelve la fila
    std::string error;               // principio del mensaje
  };
  const Caso casos[] = {
      {"Archivo perdido",
       [&] {
         json f = pendiente("f1", "kl", "Archivo perdido", "x.gcode", "G28\n");
         f["archivo"] = usuario.id + "/f1/otro.gcode";
         return f;
       },
       "No se pudo bajar el archivo (404)"},
      {"Klipper llena",
       [&] {
         // The sim answers the upload with 507 and the server's JSON message. The test error holds
         // only the prefix up to ": ", so the text after it is not checked.
         sim::Respuesta lleno;
         lleno.status = 507;
         lleno.cuerpo = R"({"error":{"message":"Insufficient Disk Space"}})";
         klipper.responder("POST", "/server/files/upload", lleno);
         return pendiente("f2", "kl", "Klipper llena", "x.stl", kSTL);
       },
       "Klipper no aceptó el archivo (507): "},
      {"Orca falla",
       [&] {
         ::setenv("QUOBEL_SIM_ORCA_FALLA", "3", 1);
         return pendiente("f3", "kl", "Orca falla", "x.stl", kSTL);
       },
       "Orca no pudo laminar (código 3): "},
      {"Sin perfiles",
       [&] {
         std::lock_guard<std::mutex> g(ctx->cfgMu);
         ctx->cfg.orca.perfiles->erase("kl");
         return pendiente("f4", "kl", "Sin perfiles", "x.stl", kSTL);
       },
       "Falta elegir los perfiles de Orca para Voron D (panel del puente > Orca)"},
      {"Descarga cortada",
       [&] {
         json f = pendiente("f5", "kl", "Descarga cortada", "x.gcode", gcodeOrca());
         // The download is cut after 5000 bytes, before the whole file has arrived.
         nube.cortarArchivo("rovuzo", f["archivo"], 5000);
         return f;
       },
       "No se pudo bajar el archivo: la conexión se cortó antes de recibir todo"},
      // Desde aquí la expulsión queda prendida en voron: el bloque se pone mientras baja.
      {"Cortada con expulsion",
       [&] {
         voron.expulsa = Expulsa{true, 1, "G1 X0"};
         json f = pendiente("f7", "kl", "Cortada con expulsion", "x.gcode", gcodeOrca());
         nube.cortarArchivo("rovuzo", f["archivo"], 5000);
         return f;
       },
       "No se pudo bajar el archivo: la conexión se cortó antes de recibir todo"},
      {"Proyecto cortado",
       [&] {
         // The first two thirds of a real project, so the zip cannot be opened.
         const std::string real = ayuda::leerArchivo(kFixtures + "/gcode-3mf/" + kProyectoBambu);
         return pendiente("f6", "kl", "Proyecto cortado", "x.gcode.3mf",
                          real.substr(0, real.size() * 2 / 3));
       },
       "No se pudo abrir el proyecto 3MF: "},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    json f = c.preparar();
    auto l = enviar(voron, f);
    ::unsetenv("QUOBEL_SIM_ORCA_FALLA");
    klipper.sinFallas();

    json r = fila(f["id"]);
    EXPECT_EQ(r["estado"], "error");
    ASSERT_TRUE(r["error"].is_string());
    const std::string e = r["error"];
    // rfind at position 0 returning 0 is a prefix check on the stored error.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    // The log line must hold the printer name, the job name and the full error text.
    EXPECT_EQ(lineasCon("Voron D: falló \"" + c.nombre + "\": " + e), 1);
    EXPECT_FALSE(trabajoDe(l));
    EXPECT_EQ(restosEnTmp(), std::vector<std::string>{});
    // No case may leave even a partial file on the printer.
    EXPECT_TRUE(klipper.archivos().empty());
  }
}

// Un disco lleno (un tmpfs chico, solo como root): la descarga que no cabe hace fallar el trabajo,
// también cuando la expulsión se pone mientras baja; la copia de un proyecto con la expulsión que
// no cabe deja imprimir el original. Nunca quedan restos.
TEST_F(Despacho, DiscoLlenoNoDejaRestos) {
  if (::geteuid() != 0) GTEST_SKIP() << "montar un tmpfs pide ser root";
  const std::string tmp = ctx->aj.tmpDir;
  // A 256 KiB tmpfs is mounted over tmpDir, so every temporary file dispatch makes lands on it.
  if (std::system(("mount -t tmpfs -o size=256k tmpfs '" + tmp + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no se pudo montar un tmpfs";
  // The destructor unmounts even when an ASSERT or skip leaves the test early.
  struct Desmontar {
    std::string dir;
    ~Desmontar() { (void)std::system(("umount '" + dir + "'").c_str()); }
  } desmontar{tmp};

  // Padded to at least 400000 bytes, more than the 256 KiB disk holds, so the download itself
  // cannot fit.
  std::string grande = gcodeOrca();
  while (grande.size() < 400000) grande += "G1 X1 Y1\n";
  for (const bool expulsa : {false, true}) {
    SCOPED_TRACE(expulsa ? "con expulsión" : "sin expulsión");
    Printer p = voron;
    if (expulsa) p.expulsa = Expulsa{true, 1, "G1 X0"};
    const std::string id = expulsa ? "t1e" : "t1";
    enviar(p, pendiente(id, "kl", "No cabe", "grande.gcode", grande));
    json r = fila(id);
    EXPECT_EQ(r["estado"], "error");
    EXPECT_NE(r["error"].get<std::string>().find("No se pudo bajar el archivo: "),
              std::string::npos);
    EXPECT_NE(r["error"].get<std::string>().find("el disco está lleno"), std::string::npos);
    EXPECT_EQ(restosEnTmp(), std::vector<std::string>{});
    EXPECT_TRUE(klipper.archivos().empty());
  }

  // Cabe el proyecto, pero no su placa reescrita junto a él.
  std::string placa = gcodeOrca();
  // The file grows to at least 100000 bytes. x is advanced by a multiply-add on each line, so the
  // lines differ from one another.
  for (uint32_t x = 1; placa.size() < 100000; x = x * 1664525u + 1013904223u)
    placa += "G1 X" + std::to_string(x % 997) + " E" + std::to_string(x % 10007) + "\n";
  const std::string proyecto = prueba::armarZip({{"Metadata/plate_1.gcode", placa, false}});
  voron.expulsa = Expulsa{true, 1, "G1 X0"};
  enviar(voron, pendiente("t2", "kl", "Sin expulsion", "medio.gcode.3mf", proyecto));
  EXPECT_EQ(fila("t2")["estado"], "imprimiendo");
  // The rewrite failed, so the project's original bytes are uploaded unchanged.
  EXPECT_TRUE(klipper.archivos()["Sin_expulsion.3mf"] == proyecto);
  EXPECT_EQ(lineasCon("Voron D: no pude agregar la expulsión (se imprime sin ella): No se pudo "
                      "escribir el proyecto 3MF con la expulsión: no se pudo escribir: el disco "
                      "está lleno."),
            1);
  EXPECT_EQ(restosEnTmp(), std::vector<std::string>{});
}

// Un G-code mayor que todo lo demás de las pruebas, hecho aquí (disperso: su resumen de Orca al
// principio y al final, ceros en el medio): bajarlo, leer sus metadatos, agregarle la expulsión y
// subirlo no lo pasa entero por la memoria. La cota es holgada; la cifra fina está en bench/.
TEST_F(Despacho, ArchivoGrandeSinCargarloEnMemoria) {
  // 256 << 20 = 268435456 bytes.
  constexpr int64_t kTam = int64_t{256} << 20;
  const std::string base =
      kFixtures + "/gcode-headers/orcaslicer-2.3.1-alpha_ender3-generic_lightning";
  const std::string cabeza = ayuda::leerArchivo(base + ".head.gcode");
  const std::string cola = ayuda::leerArchivo(base + ".tail.gcode");
  const std::string local = carpeta / "grande.gcode";
  {
    std::ofstream f(local, std::ios::binary);
    f << cabeza;
    // Seeking past the head leaves a gap that reads as zeros. The file ends at exactly kTam bytes,
    // with the tail at its end.
    f.seekp(kTam - static_cast<int64_t>(cola.size()));
    f << cola;
  }
  const std::string ruta = usuario.id + "/t1/grande.gcode";
  // The row is inserted with empty content, and then storage is pointed at the large local file.
  json f = pendiente("t1", "kl", "Grande", "grande.gcode", "");
  nube.ponerArchivoLocal("rovuzo", ruta, local);
  // The sim keeps only the first 1024 bytes of what it receives, which is checked against the head
  // below.
  klipper.guardarHasta(1024);
  voron.expulsa = Expulsa{true, 1, "G1 X0"};

  ayuda::reiniciarPicoDeMemoria();
  const int64_t antes = ayuda::picoDeMemoria();
  enviar(voron, f);
  // The peak is measured relative to the level just before the send.
  const int64_t pico = ayuda::picoDeMemoria() - antes;

  json r = fila("t1");
  ASSERT_EQ(r["estado"], "imprimiendo") << r["error"];
  // The hours match those of head plus tail alone, which shows the summaries at both ends were
  // found.
  EXPECT_EQ(r["datos"]["horas"], fileInfo("x.gcode", cabeza + cola)["horas"]);
  std::vector<sim::Recibida> subidas;
  for (const sim::Recibida& x : klipper.recibidas())
    if (x.camino == "/server/files/upload") subidas.push_back(x);
  ASSERT_EQ(subidas.size(), 1u);
  const sim::Parte& parte = subidas[0].partes.back();
  // The uploaded length is the whole file plus the expulsion block added to it.
  EXPECT_EQ(parte.largo, kTam + static_cast<int64_t>(bloqueExpulsa(voron).size()));
  EXPECT_EQ(parte.contenido, cabeza.substr(0, 1024));
#ifndef QUOBEL_CON_ASAN
  // Con ASan lo liberado queda en cuarentena y el pico no dice nada.
  EXPECT_LT(pico, kTam / 4) << "pico de " << (pico >> 20) << " MiB";
#else
  (void)pico;
#endif
  EXPECT_EQ(restosEnTmp(), std::vector<std::string>{});
}

TEST_F(Despacho, CopiaLaminadaQueNoSeGuardaIgualImprime) {
  // Every storage POST fails with 500 (veces -1), so saving the sliced copy fails. The job still
  // prints, and no archivo_laminado is recorded.
  nube.agregarFalla({.metodo = "POST",
                     .ruta = "^/storage/v1/object/rovuzo/",
                     .veces = -1,
                     .status = 500,
                     .cuerpo = R"({"message":"boom"})"});
  json f = pendiente("t1", "kl", "Soporte.stl", "soporte.stl", kSTL);

  auto l = enviar(voron, f);

  json r = fila("t1");
  EXPECT_EQ(r["estado"], "imprimiendo");
  EXPECT_EQ(r["datos"]["laminado_por"], "orca");
  EXPECT_FALSE(r["datos"].contains("archivo_laminado"));
  EXPECT_EQ(klipper.archivos().count("Soporte.gcode"), 1u);
  EXPECT_TRUE(trabajoDe(l));
}

TEST_F(Despacho, ElModeloTemporalEsPrivadoYSeBorra) {
  // Un Orca envoltorio anota los permisos del modelo que recibe y sigue con el de mentira.
  const std::string modo = carpeta / "modo";
  const std::string envoltorio = carpeta / "orca.sh";
  // The script runs stat on its first argument and writes the octal mode, then runs the real sim
  // with the same arguments. Mode 0700 makes it executable.
  ayuda::escribirArchivo(
      envoltorio, "#!/bin/sh\nstat -c %a \"$1\" > '" + modo + "'\nexec '" + kSimOrca + "' \"$@\"\n",
      0700);
  {
    std::lock_guard<std::mutex> g(ctx->cfgMu);
    ctx->cfg.orca.exe = envoltorio;
  }
  enviar(voron, pendiente("t1", "kl", "Soporte", "soporte.stl", kSTL));
  EXPECT_EQ(fila("t1")["estado"], "imprimiendo");
  // 600 means only the owner can read and write the model.
  EXPECT_EQ(ayuda::leerArchivo(modo), "600\n");
  EXPECT_EQ(restosEnTmp(), std::vector<std::string>{});
}

// Con el despacho de verdad: el ciclo toma el trabajo, la impresora lo imprime y se cierra.
TEST_F(Despacho, UnCicloLlevaElTrabajoHastaTerminado) {
  // The simulated print lasts 1.5 s.
  klipper.duracion(1500ms);
  {
    std::lock_guard<std::mutex> g(ctx->cfgMu);
    // Added to the configured printers so that tick picks up its pending jobs.
    ctx->cfg.printers.push_back(voron);
  }
  pendiente("t1", "kl", "Llavero.stl", "llavero.stl", kSTL);
  bool terminado = false;
  // Polls every 200 ms, and gives up after 30 s.
  for (auto fin = std::chrono::steady_clock::now() + 30s;
       !terminado && std::chrono::steady_clock::now() < fin;) {
    taller->tick();
    terminado = fila("t1")["estado"] == "terminado";
    if (!terminado) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(terminado) << fila("t1").dump();
  EXPECT_EQ(klipper.archivos().count("Llavero.gcode"), 1u);
  EXPECT_EQ(fila("t1")["progreso"], 1);
  // Waits for the tasks taller started in the background before checking Busy.
  taller->esperarTareas();
  EXPECT_EQ(taller->copiaLive("kl").Busy, false);
}

}  // namespace
