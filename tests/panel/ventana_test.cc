// La ventana del panel con navegadores falsos: guiones que anotan con qué se los llamó y esperan
// a que la prueba los suelte, en un PATH propio de la prueba.
#include "panel/ventana.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Lineas = std::vector<std::string>;

bool esperar(const std::function<bool()>& cond) {
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Procesos hijos de esta prueba, vivos o zombis.
std::vector<std::string> hijos() {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string linea;
    if (!std::getline(f, linea)) continue;
    size_t cierre = linea.rfind(')');
    if (cierre == std::string::npos) continue;
    std::istringstream resto(linea.substr(cierre + 1));
    char estado = 0;
    long padre = 0;
    resto >> estado >> padre;
    if (padre == static_cast<long>(getpid()))
      r.push_back(e.path().filename().string() + " " + estado);
  }
  return r;
}

Lineas lineas(const std::string& ruta) {
  std::ifstream f(ruta);
  Lineas r;
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

class Ventana : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/quobel-ventana-XXXXXX";
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    dir_ = plantilla;
    bin_ = dir_ + "/bin";
    reg_ = dir_ + "/reg";
    datos_ = dir_ + "/datos";
    for (const std::string& d : {bin_, reg_, datos_, dir_ + "/vacia"}) fs::create_directories(d);
    for (const char* v : {"PATH", "QUOBEL_NAVEGADOR", "QUOBEL_NO_BROWSER"}) {
      const char* x = std::getenv(v);
      guardado_.emplace_back(v, x ? std::optional<std::string>(x) : std::nullopt);
    }
    cwd_ = fs::current_path();
    fs::current_path(dir_ + "/vacia");
    setenv("PATH", bin_.c_str(), 1);
    unsetenv("QUOBEL_NAVEGADOR");
    unsetenv("QUOBEL_NO_BROWSER");
  }
  void TearDown() override {
    soltar();
    fs::current_path(cwd_);
    for (const auto& [v, x] : guardado_) {
      if (x)
        setenv(v.c_str(), x->c_str(), 1);
      else
        unsetenv(v.c_str());
    }
    fs::remove_all(dir_);
  }

  // Un programa falso: anota argv en reg/<etiqueta> (y sus descriptores y señales ignoradas en
  // reg/<etiqueta>.proc), y sigue vivo hasta que exista reg/suelta.
  void falso(const std::string& ruta, const std::string& etiqueta) {
    std::string r = reg_ + "/" + etiqueta;
    std::ofstream f(ruta);
    f << "#!/bin/sh\n"
      << "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << r
      << ".tmp'\n"
      << "{ for f in /proc/$$/fd/*; do echo \"fd ${f##*/}\"; done\n"
      << "  while read -r k v; do [ \"$k\" = SigIgn: ] && echo \"sigign $v\"; done "
         "< /proc/$$/status; } > '"
      << r << ".proc'\n"
      << "/bin/mv '" << r << ".tmp' '" << r << "'\n"
      << "while [ ! -e '" << reg_ << "/suelta' ]; do /bin/sleep 0.01; done\n";
    f.close();
    fs::permissions(ruta, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // Deja terminar a los falsos y espera a que no quede ningún hijo, ni vivo ni zombi.
  void soltar() {
    std::ofstream(reg_ + "/suelta").close();
    EXPECT_TRUE(esperar([] { return hijos().empty(); }))
        << "hijos que quedaron: " << testing::PrintToString(hijos());
    fs::remove(reg_ + "/suelta");
  }
  // Lo que anotó cada falso que arrancó, por etiqueta.
  std::map<std::string, Lineas> arrancados() {
    std::map<std::string, Lineas> r;
    for (const auto& e : fs::directory_iterator(reg_)) {
      std::string n = e.path().filename().string();
      if (n.find('.') == std::string::npos && n != "suelta") r[n] = lineas(e.path());
    }
    return r;
  }
  // El único falso que arrancó, ya terminado.
  std::string unico() {
    EXPECT_TRUE(esperar([this] { return !arrancados().empty(); }));
    soltar();
    auto a = arrancados();
    EXPECT_EQ(a.size(), 1u) << testing::PrintToString(a);
    std::string n = a.empty() ? "" : a.begin()->first;
    for (const auto& e : fs::directory_iterator(reg_)) fs::remove(e.path());
    return n;
  }

  Lineas argumentos(int puerto) const {
    std::string dir = "http://localhost:" + std::to_string(puerto) + "/";
    return {"--app=" + dir,
            "--user-data-dir=" + datos_ + "/ventana",
            "--window-size=1240,880",
            "--no-first-run",
            "--no-default-browser-check",
            "--class=quobel-taller"};
  }

  std::string dir_, bin_, reg_, datos_;
  fs::path cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> guardado_;
};

TEST_F(Ventana, CandidatosEnOrdenDelPath) {
  std::string otro = dir_ + "/otro";
  fs::create_directories(otro);
  for (const char* n : {"brave-browser", "chromium", "google-chrome-stable"})
    falso(bin_ + "/" + n, n);
  falso(otro + "/google-chrome", "gc");
  falso(otro + "/chromium", "chromium-otro");  // el primero del PATH gana
  std::ofstream(bin_ + "/chromium-browser") << "sin permiso de ejecución";
  fs::create_directories(bin_ + "/microsoft-edge");  // una carpeta no es un programa
  setenv("PATH", (bin_ + ":" + otro).c_str(), 1);

  const std::vector<std::string> enPath = {otro + "/google-chrome", bin_ + "/google-chrome-stable",
                                           bin_ + "/chromium", bin_ + "/brave-browser"};
  EXPECT_EQ(navegadores(), enPath);
  setenv("QUOBEL_NAVEGADOR", "/no/existe", 1);
  std::vector<std::string> conPropio = enPath;
  conPropio.insert(conPropio.begin(), "/no/existe");
  EXPECT_EQ(navegadores(), conPropio);
  setenv("QUOBEL_NAVEGADOR", "", 1);
  EXPECT_EQ(navegadores(), enPath);
}

// Con varios instalados arranca solo el primero, con sus seis argumentos, y quien llama no lo
// espera: el navegador sigue vivo cuando openPanel vuelve, y al terminar no queda zombi.
TEST_F(Ventana, ArrancaSoloElPrimeroSinEsperarlo) {
  for (const char* n : {"google-chrome", "chromium", "xdg-open"}) falso(bin_ + "/" + n, n);
  openPanel(4321, datos_, false);
  ASSERT_TRUE(esperar([this] { return arrancados().count("google-chrome") == 1; }));
  auto vivos = hijos();
  ASSERT_EQ(vivos.size(), 1u);
  EXPECT_NE(vivos[0].back(), 'Z');
  Lineas esperado = argumentos(4321);
  esperado.insert(esperado.begin(), bin_ + "/google-chrome");
  EXPECT_EQ(arrancados()["google-chrome"], esperado);
  EXPECT_EQ(unico(), "google-chrome");
}

TEST_F(Ventana, NavegadorPropio) {
  falso(bin_ + "/chromium", "chromium");
  falso(bin_ + "/mi-navegador", "en-path");
  falso(dir_ + "/propio", "propio");
  std::ofstream(dir_ + "/no-ejecutable") << "#!/bin/sh\n";
  struct Caso {
    const char* que;
    std::string valor;
    std::string cwd;
    std::string arranca;
  };
  const Caso casos[] = {
      {"ruta completa", dir_ + "/propio", "vacia", "propio"},
      // Un nombre suelto no se busca en el PATH: es una ruta relativa a la carpeta de trabajo.
      {"nombre suelto sin archivo aquí", "mi-navegador", "vacia", "chromium"},
      {"nombre suelto con archivo aquí", "mi-navegador", "aqui", "aqui"},
      {"archivo que no se puede ejecutar", dir_ + "/no-ejecutable", "vacia", "chromium"},
      {"carpeta", dir_ + "/vacia", "vacia", "chromium"},
      {"no existe", dir_ + "/nada", "vacia", "chromium"},
  };
  fs::create_directories(dir_ + "/aqui");
  falso(dir_ + "/aqui/mi-navegador", "aqui");
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.que);
    setenv("QUOBEL_NAVEGADOR", c.valor.c_str(), 1);
    fs::current_path(dir_ + "/" + c.cwd);
    EXPECT_TRUE(abrirVentana("http://localhost:7317/", datos_));
    EXPECT_EQ(unico(), c.arranca);
  }
}

TEST_F(Ventana, SinNavegadorAbreLaDireccionConXdgOpen) {
  falso(bin_ + "/xdg-open", "xdg-open");
  setenv("QUOBEL_NAVEGADOR", (dir_ + "/nada").c_str(), 1);
  EXPECT_FALSE(abrirVentana("http://localhost:7317/", datos_));
  EXPECT_TRUE(hijos().empty());
  openPanel(7317, datos_, false);
  ASSERT_TRUE(esperar([this] { return arrancados().count("xdg-open") == 1; }));
  EXPECT_EQ(arrancados()["xdg-open"], (Lineas{bin_ + "/xdg-open", "http://localhost:7317/"}));
  EXPECT_EQ(unico(), "xdg-open");

  // Sin xdg-open tampoco: no pasa nada y el panel sigue en su dirección.
  fs::remove(bin_ + "/xdg-open");
  openPanel(7317, datos_, false);
  EXPECT_TRUE(hijos().empty());
  EXPECT_TRUE(arrancados().empty());
}

TEST_F(Ventana, NoBrowserNoArrancaNada) {
  for (const char* n : {"google-chrome", "xdg-open"}) falso(bin_ + "/" + n, n);
  falso(dir_ + "/propio", "propio");
  setenv("QUOBEL_NAVEGADOR", (dir_ + "/propio").c_str(), 1);
  setenv("QUOBEL_NO_BROWSER", "1", 1);
  openPanel(7317, datos_, false);  // lanzar es síncrono: si arrancara algo, ya sería hijo
  EXPECT_TRUE(hijos().empty());
  EXPECT_TRUE(arrancados().empty());
  // Vacío no cuenta como puesto.
  setenv("QUOBEL_NO_BROWSER", "", 1);
  openPanel(7317, datos_, false);
  EXPECT_EQ(unico(), "propio");
}

// El navegador puede vivir más que el puente: no se lleva el socket del panel (un puente
// reiniciado lo encontraría tomado) ni arranca con SIGPIPE ignorado.
TEST_F(Ventana, ElNavegadorNoHeredaSocketsNiSenales) {
  falso(bin_ + "/chromium", "chromium");
  int s = socket(AF_INET, SOCK_STREAM, 0);  // como los de httplib: sin cierre al exec
  ASSERT_GE(s, 0);
  ASSERT_EQ(dup2(s, 57), 57);
  auto anterior = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(abrirVentana("http://localhost:7317/", datos_));
  std::signal(SIGPIPE, anterior);
  ASSERT_TRUE(esperar([this] { return arrancados().count("chromium") == 1; }));
  Lineas proc = lineas(reg_ + "/chromium.proc");
  close(57);
  close(s);
  EXPECT_EQ(std::count(proc.begin(), proc.end(), "fd 57"), 0) << testing::PrintToString(proc);
  EXPECT_EQ(std::count(proc.begin(), proc.end(), "fd 0"), 1);  // la entrada y salida siguen
  bool vista = false;
  for (const std::string& l : proc) {
    if (l.rfind("sigign ", 0) != 0) continue;
    vista = true;
    unsigned long long mascara = std::stoull(l.substr(7), nullptr, 16);
    EXPECT_EQ(mascara & (1ull << (SIGPIPE - 1)), 0u) << l;
  }
  EXPECT_TRUE(vista);
  EXPECT_EQ(unico(), "chromium");
}

// Como root no se lanza nada (ni navegador ni xdg-open): la salida dice dónde abrir el panel.
TEST_F(Ventana, ComoRootDiceDondeAbrirYNoLanzaNada) {
  for (const char* n : {"chromium", "xdg-open"}) falso(bin_ + "/" + n, n);
  testing::internal::CaptureStdout();
  openPanel(7317, datos_, true);
  const std::string salida = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(hijos().empty());
  EXPECT_TRUE(arrancados().empty());
  EXPECT_NE(salida.find("Abre http://localhost:7317/ en el navegador de tu usuario"),
            std::string::npos)
      << salida;
  // El que nombró el operador sí se lanza.
  falso(dir_ + "/propio", "propio");
  setenv("QUOBEL_NAVEGADOR", (dir_ + "/propio").c_str(), 1);
  openPanel(7317, datos_, true);
  EXPECT_EQ(unico(), "propio");
}

}  // namespace
